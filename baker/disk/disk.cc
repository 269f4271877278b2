#include "baker/disk/disk.h"

#include <chrono>
#include <filesystem>
#include <thread>

#include "baker/bakery/bakery.h"
#include "baker/bakery/wmi_baker.h"
#include "baker/bakery/wmi/disk/hyperv.h"
#include "baker/bakery/wmi/interrupt.h"
#include "baker/bakery/wmi/templates.h"
#include "platform/progress/progress.h"
#include "platform/slog/slog.h"
#include "platform/strfmt/strfmt.h"
#include "platform/winhost/host.h"

namespace disk {

namespace {

constexpr uint64_t kGiB = 1073741824;
constexpr auto kFirstBootTimeout = std::chrono::minutes(30);
// How often the waiting side looks at the report, the deadline and signals.
constexpr auto kWaitSlice = std::chrono::milliseconds(20);

// Runs `fn` when the scope ends, on every return path.
template <typename F>
class Cleanup {
 public:
  explicit Cleanup(F fn) : fn_(std::move(fn)) {}
  ~Cleanup() { fn_(); }
  Cleanup(const Cleanup&) = delete;
  Cleanup& operator=(const Cleanup&) = delete;

 private:
  F fn_;
};

errors::Error createDisk(const std::string& artifactsDir, const std::string& vhdxPath,
                         const std::string& metadataName, const v1alpha1::Spec& spec) {
  bakery::WarnUnsupportedOnWindows(spec.sysctls, spec.kernelParameters, spec.packages);

  if (auto err = prepareEnvironment()) return strfmt::Errorf("failed to extract templates to cache: %w", err);
  if (auto err = wmi::InterruptError()) return err;

  int64_t sizeValue = spec.diskSize ? spec.diskSize->Value() : 0;
  uint64_t bytes = sizeValue > 0 ? static_cast<uint64_t>(sizeValue) : 0;
  uint64_t gib = bytes / kGiB;

  auto attached = createAndAttachVHDX(vhdxPath, gib);
  if (attached.err) return attached.err;
  VHDXDisk& vhdx = attached.vhdx;
  Cleanup detachOnReturn([&vhdx, &vhdxPath] {
    if (!vhdx.Attached) return;
    if (auto err = detachVHDX(vhdx)) {
      slog::Error("Failed to detach VHDX in defer", slog::Err("error", err), slog::String("path", vhdxPath));
      return;
    }
    wmi::NoteReleased("disk " + vhdxPath + " detached");
  });
  if (auto err = wmi::InterruptError()) return err;

  auto manager = initializeDiskWithPartitions(attached.diskNumber);
  if (!manager) return manager.error();
  if (auto err = wmi::InterruptError()) return err;

  bakery::BakeConfig config;
  config.OSName = spec.osSpec.name;
  config.OSVersion = spec.osSpec.version;
  config.OSImage = spec.osSpec.image;
  config.DiskSize = std::to_string(bytes);
  config.BakeryType = bakery::kBakeryTypeWMI;
  config.KubernetesDistributionImage = spec.kubernetesSpec.image;
  config.ArtifactsDir = artifactsDir;
  config.TargetLetter = (*manager)->DriveLetters.WindowsDriveLetter;
  config.GToolsPath = spec.osSpec.gtoolsPath;
  config.WindowsProperties = spec.windowsProperties;
  config.MetadataName = metadataName;
  if (auto err = bakery::Bake(bakery::Context::Background(), config)) {
    return strfmt::Errorf("failed to bake image: %w", err);
  }
  if (auto err = wmi::InterruptError()) return err;

  if (auto err = ConfigureBCDBoot((*manager)->DriveLetters.WindowsDriveLetter,
                                  (*manager)->DriveLetters.SystemDriveLetter)) {
    return err;
  }
  if (auto err = detachVHDX(vhdx)) return strfmt::Errorf("failed to detach VHDX disk: %w", err);
  if (vhdx.Attached) return errors::New("VHDX is still attached after detach operation, cannot create VM");
  slog::Info("VHDX detached successfully, ready for VM creation");
  if (auto err = wmi::InterruptError()) return err;

  return firstBootInstallation(vhdxPath, bytes, spec.osSpec.virtualSwitch);
}

// Removes the first-boot machine. A guest that ignores the graceful shutdown
// request leaves a running machine that cannot be removed: it is switched off
// and the removal tried once more, so that no machine stays behind.
errors::Error removeMachine(HyperVManager& m) {
  auto err = m.DeleteVM();
  if (!err) return {};
  auto machine = m.vmm->GetMachine(m.vmName);
  if (!machine || machine->enabledState == winhost::kStateDisabled) return err;
  slog::Warn("Failed to delete VM, turning it off and retrying", slog::Err("error", err),
             slog::String("name", m.vmName));
  if (auto offErr = m.vmm->TurnOff(*machine)) {
    slog::Error("Failed to turn off VM", slog::Err("error", offErr), slog::String("name", m.vmName));
    return err;
  }
  return m.DeleteVM();
}

}  // namespace

errors::Error CreateDisk(const std::string& artifactsDir, const std::string& vhdxPath,
                         const std::string& metadataName, const v1alpha1::Spec& spec) {
  wmi::InterruptScope interrupts;
  errors::Error err = createDisk(artifactsDir, vhdxPath, metadataName, spec);
  // Every clean-up has run by now; an interrupted bake ends the process with
  // the signal's status once the caller has handled the work cache.
  if (int sig = wmi::PendingInterrupt()) {
    slog::Warn("bake interrupted; host resources released", slog::Int("signal", sig));
    wmi::ExitWithSignalStatus(sig);
    if (!errors::As<wmi::Interrupted>(err)) {
      auto interrupted = wmi::InterruptError();
      err = err ? errors::Join({interrupted, err}, ": ") : interrupted;
    }
  }
  return err;
}

errors::Error prepareEnvironment() { return wmi::ExtractEmbeddedTemplatesToCache(); }

AttachedVHDX createAndAttachVHDX(const std::string& path, uint64_t sizeGiB) {
  AttachedVHDX out{NewVHDXManager(path, static_cast<int64_t>(sizeGiB)), -1, {}};
  if (auto err = out.vhdx.CreateVHDX()) {
    out.err = strfmt::Errorf("failed to create VHDX disk: %w", err);
    return out;
  }
  auto [number, err] = out.vhdx.AttachVHDX();
  if (err) {
    // Attached but its number never showed: detach it rather than leave an
    // attached disk behind that nothing will clean up.
    if (out.vhdx.Attached) {
      if (auto derr = out.vhdx.DetachVHDX()) {
        slog::Error("Failed to detach VHDX after a failed attach", slog::Err("error", derr), slog::String("path", path));
      }
    }
    out.err = strfmt::Errorf("failed to attach VHDX disk: %w", err);
    return out;
  }
  out.diskNumber = number;
  return out;
}

errors::Error detachVHDX(VHDXDisk& vhdx) { return vhdx.DetachVHDX(); }

Result<std::unique_ptr<DiskManager>> initializeDiskWithPartitions(int diskNumber) {
  auto manager = NewDiskManager(kDefaultStorageNamespace, diskNumber);
  if (!manager) return strfmt::Errorf("failed to create disk manager: %w", manager.error());
  auto& m = *manager;
  if (auto err = m->InitializeDisk()) return strfmt::Errorf("failed to initialize disk: %w", err);
  if (auto err = m->CreateEFISystemPartition()) return strfmt::Errorf("failed to create EFI system partition: %w", err);
  if (auto err = m->CreateMSRPartition()) return strfmt::Errorf("failed to create MSR partition: %w", err);
  if (auto err = m->CreateWindowsPartition()) return strfmt::Errorf("failed to create Windows partition: %w", err);
  return std::move(*manager);
}

errors::Error firstBootInstallation(const std::string& vhdxPath, uint64_t diskSizeBytes,
                                    const std::string& switchName) {
  std::error_code ec;
  auto absolute = std::filesystem::absolute(vhdxPath, ec);
  if (ec) return strfmt::Errorf("failed to get absolute path: %w", errors::New(ec.message()));

  auto manager = NewHyperVManager(absolute.string(), static_cast<int64_t>(diskSizeBytes), {switchName});
  if (!manager) return strfmt::Errorf("failed to create Hyper-V Manager: %w", manager.error());
  if (auto err = manager->CreateVM()) return strfmt::Errorf("failed to create VM: %w", err);

  auto ctx = std::make_shared<MonitorContext>(winhost::HostClock(), kFirstBootTimeout);
  auto report = std::make_shared<VMReport>();
  // The monitor owns its copy of the manager: a late report after the waiting
  // side gave up touches nothing that is gone.
  std::thread([vm = *manager, ctx, report]() mutable { vm.MonitorVM(ctx, report); }).detach();
  slog::Info("the Hyper-V VM is finishing the disk installation. Please wait...");

  errors::Error result;
  {
    progress::Step step("first boot: waiting for the machine to switch itself off");
    while (true) {
      if (auto finished = report->TryReceive()) {
        if (!*finished) result = errors::New("VM installation failed or timed out");
        break;
      }
      if (ctx->Done()) {
        result = strfmt::Errorf("VM installation timed out after 30 minutes: %w", ctx->Err());
        break;
      }
      if (auto err = wmi::InterruptError()) {
        result = err;
        break;
      }
      std::this_thread::sleep_for(kWaitSlice);
    }
  }
  ctx->Cancel();

  auto deleteErr = removeMachine(*manager);
  if (!deleteErr) wmi::NoteReleased("machine " + manager->vmName + " stopped and removed");
  if (deleteErr && !result) return strfmt::Errorf("failed to delete VM: %w", deleteErr);
  return result;
}

}  // namespace disk
