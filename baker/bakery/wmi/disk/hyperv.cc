#include "baker/bakery/wmi/disk/hyperv.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <utility>

#include "platform/slog/slog.h"
#include "platform/strfmt/strfmt.h"
#include "platform/winhost/host.h"

namespace disk {

namespace {

constexpr const char* kNamespace = "root\\virtualization\\v2";
constexpr const char* kHostname = "localhost";
constexpr const char* kVMNamePrefix = "windows-baker-template";
constexpr int64_t kMemoryMB = 4096;
constexpr int64_t kCPUs = 4;

constexpr clk::Duration kDeletionTick = std::chrono::seconds(2);
constexpr clk::Duration kDeletionDeadline = std::chrono::seconds(20);
constexpr clk::Duration kMonitorTick = std::chrono::seconds(30);
constexpr clk::Duration kAfterStopPause = std::chrono::seconds(2);
// How long a wait sleeps at most before it looks at a cancel again.
constexpr clk::Duration kCancelCheck = std::chrono::seconds(1);

// Windows paths ("C:\x", "C:/x", "\\server\share") are absolute as given; other
// paths are made absolute against the working directory.
Result<std::string> absolutePath(const std::string& path) {
  bool drive = path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
               (path[2] == '\\' || path[2] == '/');
  if (drive || path.rfind("\\\\", 0) == 0) return path;
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (ec) return strfmt::Errorf("failed to get absolute path: %w", errors::New(ec.message()));
  return abs.lexically_normal().string();
}

errors::Error statFile(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return strfmt::PathError("stat", path, errno);
  return {};
}

}  // namespace

std::string VMStateText(int code) {
  switch (code) {
    case 0: return "unknown";
    case 1: return "other";
    case 2: return "enabled";
    case 3: return "disabled";
    case 4: return "shutting down";
    case 5: return "not applicable";
    case 6: return "enabled but offline";
    case 7: return "in test";
    case 8: return "deferred";
    case 9: return "quiesce";
    default: return "starting";
  }
}

std::string VMNameAt(clk::Time t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
  std::tm local{};
  localtime_r(&secs, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  // The last group is always nine zeros, never a fraction of a second.
  return strfmt::Sprintf("%s-%s", kVMNamePrefix, std::string(stamp) + "-000000000");
}

// ---- MonitorContext and VMReport ----

MonitorContext::MonitorContext(clk::Clock& clock, clk::Duration timeout)
    : clock_(&clock), deadline_(clock.Now() + timeout) {}

const errors::Error& MonitorContext::DeadlineExceeded() {
  static const errors::Error e = errors::New("context deadline exceeded");
  return e;
}

const errors::Error& MonitorContext::Canceled() {
  static const errors::Error e = errors::New("context canceled");
  return e;
}

void MonitorContext::Cancel() { cancelled_.store(true); }

bool MonitorContext::Done() const { return cancelled_.load() || clock_->Now() >= deadline_; }

errors::Error MonitorContext::Err() const {
  if (cancelled_.load()) return Canceled();
  if (clock_->Now() >= deadline_) return DeadlineExceeded();
  return {};
}

bool MonitorContext::SleepUntil(clk::Time t) {
  for (;;) {
    if (Done()) return false;
    clk::Time now = clock_->Now();
    if (now >= t) return true;
    clk::Time until = std::min({t, deadline_, now + kCancelCheck});
    clock_->Sleep(until - now);
  }
}

void VMReport::Send(bool finished) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (value_) return;
    value_ = finished;
  }
  cv_.notify_all();
}

std::optional<bool> VMReport::TryReceive() {
  std::lock_guard<std::mutex> lock(mu_);
  return value_;
}

std::optional<bool> VMReport::Wait(MonitorContext& ctx) {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (value_) return value_;
    if (ctx.Done()) return std::nullopt;
    // The deadline is on the context's clock, which may not be real time:
    // look at it again every few milliseconds of real time.
    cv_.wait_for(lock, std::chrono::milliseconds(10));
  }
}

// ---- HyperVManager ----

namespace {

Result<HyperVManager> newManager(const std::string& vhdxPath, int64_t vhdxDiskSize,
                                 const std::vector<std::string>& switchNames,
                                 std::shared_ptr<winhost::MachineManager> vmm, clk::Clock& clock, clk::Time now) {
  auto abs = absolutePath(vhdxPath);
  if (!abs) return abs.error();
  HyperVManager m;
  m.nameSpace = kNamespace;
  m.hostname = kHostname;
  m.vmm = std::move(vmm);
  m.vmName = VMNameAt(now);
  m.vhdxDiskPath = *abs;
  m.vhdxDiskSize = vhdxDiskSize;
  m.networkSwitchName = switchNames.empty() ? "" : switchNames.front();
  m.clock = &clock;
  return m;
}

}  // namespace

Result<HyperVManager> NewHyperVManager(const std::string& vhdxPath, int64_t vhdxDiskSize,
                                       const std::vector<std::string>& switchNames) {
  // The host clock may run faster for tests; the name carries the wall time.
  return newManager(vhdxPath, vhdxDiskSize, switchNames,
                    std::shared_ptr<winhost::MachineManager>(winhost::NewMachineManager()), winhost::HostClock(),
                    clk::Real().Now());
}

Result<HyperVManager> NewHyperVManager(const std::string& vhdxPath, int64_t vhdxDiskSize,
                                       const std::vector<std::string>& switchNames,
                                       std::shared_ptr<winhost::MachineManager> vmm, clk::Clock& clock) {
  return newManager(vhdxPath, vhdxDiskSize, switchNames, std::move(vmm), clock, clock.Now());
}

errors::Error HyperVManager::CreateVM() {
  slog::Info("Creating Hyper-V VM", slog::String("name", vmName), slog::String("vhdxPath", vhdxDiskPath),
             slog::Int("memory", kMemoryMB), slog::Int("cpus", kCPUs),
             slog::String("networkSwitch", networkSwitchName));

  // Whatever fails below, a machine of this name that exists by then is a
  // half-made one of ours (a leftover was removed first): take it away again.
  bool created = false;
  struct Cleanup {
    HyperVManager* m;
    bool* created;
    ~Cleanup() {
      if (*created) return;
      auto exists = m->vmm->Exists(m->vmName);
      if (!exists || !*exists) return;
      slog::Warn("Cleaning up partially created VM due to error", slog::String("name", m->vmName));
      if (auto err = m->DeleteVM()) {
        slog::Error("Failed to cleanup partially created VM", slog::Err("error", err),
                    slog::String("name", m->vmName));
      }
    }
  } cleanup{this, &created};

  auto exists = vmm->Exists(vmName);
  if (!exists) return strfmt::Errorf("failed to check if VM exists: %w", exists.error());
  if (*exists) {
    slog::Warn("VM already exists, removing it before creating new one", slog::String("name", vmName));
    if (auto err = DeleteVM()) {
      return strfmt::Errorf("failed to remove existing VM (may be locked or in use): %w", err);
    }
    slog::Info("Waiting for VM deletion to complete...", slog::String("name", vmName));
    clk::Ticker ticker(*clock, kDeletionTick);
    clk::Deadline deadline(*clock, kDeletionDeadline);
    for (int attempt = 1;; ++attempt) {
      if (!ticker.WaitUntil(deadline.At())) {
        return errors::New("VM still exists after deletion attempt (timeout after 20 seconds)");
      }
      auto still = vmm->Exists(vmName);
      if (!still) return strfmt::Errorf("failed to verify VM deletion: %w", still.error());
      if (!*still) break;
      slog::Debug("VM still exists, waiting...", slog::String("name", vmName), slog::Int("attempt", attempt),
                  slog::Duration("elapsed", kDeletionTick * attempt));
    }
    slog::Info("VM successfully deleted and verified", slog::String("name", vmName));
  }

  if (auto err = statFile(vhdxDiskPath)) return strfmt::Errorf("VHDX file not accessible: %w", err);
  slog::Debug("VHDX file validated", slog::String("name", vmName), slog::String("path", vhdxDiskPath));

  slog::Debug("Building VM system settings...", slog::String("name", vmName));
  auto machine = vmm->DefineMachine(winhost::MachineSettings{
      .name = vmName, .memoryMB = kMemoryMB, .memoryLimitMB = kMemoryMB, .processors = kCPUs});
  if (!machine) return strfmt::Errorf("failed to build system settings: %w", machine.error());
  slog::Debug("VM system settings built successfully", slog::String("name", vmName));

  slog::Debug("Configuring VM drive settings...", slog::String("name", vmName),
              slog::String("vhdxPath", vhdxDiskPath));
  auto drives = [&]() -> errors::Error {
    auto controller = vmm->AddSCSIController(*machine);
    if (!controller) return controller.error();
    auto drive = vmm->AddSyntheticDiskDrive(*machine, *controller, 0);
    if (!drive) return drive.error();
    auto vhd = vmm->AddVirtualHardDisk(*machine, *drive, vhdxDiskPath);
    if (!vhd) return vhd.error();
    return {};
  }();
  if (drives) {
    return strfmt::Errorf("failed to configure drive settings (check if VHDX is locked or corrupted): %w", drives);
  }
  slog::Debug("VM drive settings configured successfully", slog::String("name", vmName));

  slog::Debug("Configuring VM network settings...", slog::String("name", vmName),
              slog::String("switch", networkSwitchName));
  auto network = [&]() -> errors::Error {
    auto adapter = vmm->AddSyntheticNetworkAdapter(*machine);
    if (!adapter) return adapter.error();
    return vmm->ConnectToSwitch(*machine, *adapter, networkSwitchName);
  }();
  if (network) {
    return strfmt::Errorf("failed to configure network settings (check if virtual switch '%s' exists): %w",
                          networkSwitchName, network);
  }
  slog::Debug("VM network settings configured successfully", slog::String("name", vmName));

  slog::Info("Starting VM...", slog::String("name", vmName));
  if (auto err = startVM()) return strfmt::Errorf("failed to start VM: %w", err);
  created = true;
  slog::Info("VM created and started successfully", slog::String("name", vmName));
  return {};
}

errors::Error HyperVManager::startVM() {
  auto machine = vmm->GetMachine(vmName);
  if (!machine) return strfmt::Errorf("failed to get VM: %w", machine.error());
  slog::Debug("VM state before start", slog::String("name", vmName),
              slog::String("state", VMStateText(machine->enabledState)),
              slog::Int("stateCode", machine->enabledState));
  if (auto err = vmm->Start(*machine)) {
    slog::Error("Failed to start VM", slog::String("name", vmName), slog::Err("error", err),
                slog::String("vhdxPath", vhdxDiskPath), slog::String("networkSwitch", networkSwitchName),
                slog::String("hint", "Check if VHDX is locked, virtual switch exists, or Hyper-V service is running"));
    return strfmt::Errorf("failed to start vm: %w", err);
  }
  slog::Info("VM started", slog::String("name", vmName), slog::String("state", VMStateText(machine->enabledState)));
  return {};
}

void HyperVManager::MonitorVM(std::shared_ptr<MonitorContext> ctx, std::shared_ptr<VMReport> report) {
  clk::Ticker ticker(ctx->Clock(), kMonitorTick);
  for (;;) {
    // Wait for the next tick in short steps so that a cancel is seen soon.
    bool ticked = false;
    while (!ctx->Done()) {
      clk::Time limit = std::min(ctx->Deadline(), ctx->Clock().Now() + kCancelCheck);
      if (ticker.WaitUntil(limit)) {
        ticked = true;
        break;
      }
    }
    if (!ticked) {
      slog::Info("hyper-v VM failed to finish, check the VM status manually.", slog::String("name", vmName));
      report->Send(false);
      return;
    }
    auto machine = vmm->GetMachine(vmName);
    if (!machine) {
      slog::Error("Error getting VM status", slog::Err("error", machine.error()), slog::String("name", vmName));
      continue;
    }
    slog::Debug("VM Status", slog::String("state", VMStateText(machine->enabledState)),
                slog::Int("stateCode", machine->enabledState), slog::String("name", vmName));
    if (machine->enabledState == winhost::kStateDisabled) {
      slog::Info("VM is shutdown, continue to deletion.", slog::String("name", vmName));
      report->Send(true);
      return;
    }
  }
}

errors::Error HyperVManager::DeleteVM() {
  auto machine = vmm->GetMachine(vmName);
  if (!machine) return strfmt::Errorf("failed to get VM: %w", machine.error());
  slog::Debug("VM state before deletion", slog::String("state", VMStateText(machine->enabledState)),
              slog::Int("stateCode", machine->enabledState), slog::String("name", vmName));
  if (machine->enabledState != winhost::kStateDisabled) {
    slog::Info("VM is running, stopping it before deletion",
               slog::String("state", VMStateText(machine->enabledState)), slog::String("name", vmName));
    if (auto err = vmm->Stop(*machine)) {
      slog::Warn("Failed to gracefully stop VM, forcing deletion", slog::Err("error", err),
                 slog::String("name", vmName));
    } else {
      clock->Sleep(kAfterStopPause);
    }
  }
  slog::Info("Removing VM", slog::String("name", vmName));
  if (auto err = vmm->Remove(*machine, "")) return strfmt::Errorf("failed to remove VM: %w", err);
  slog::Info("VM removed successfully", slog::String("name", vmName));
  return {};
}

}  // namespace disk
