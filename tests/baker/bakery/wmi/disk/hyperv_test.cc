#include "baker/bakery/wmi/disk/hyperv.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/clock/clock.h"
#include "platform/slog/slog.h"
#include "platform/strfmt/strfmt.h"

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace disk {
namespace {

// ---- log capture ----

struct Line {
  slog::Level level;
  std::string msg;
  std::map<std::string, std::string> attrs;
};

class Capture : public slog::Handler {
 public:
  bool Enabled(slog::Level) const override { return true; }
  void Handle(const slog::Record& r) override {
    Line l{r.level, r.message, {}};
    for (const auto& a : r.attrs) {
      const auto& v = a.value;
      switch (v.kind()) {
        case slog::Value::Kind::Int: l.attrs[a.key] = std::to_string(v.i()); break;
        case slog::Value::Kind::Duration: l.attrs[a.key] = strfmt::Sprintf("%v", std::chrono::nanoseconds(v.i())); break;
        default: l.attrs[a.key] = v.str(); break;
      }
    }
    std::lock_guard<std::mutex> lock(mu);
    lines.push_back(std::move(l));
  }
  std::vector<std::string> Messages() {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(l.msg);
    return out;
  }
  const Line* Find(const std::string& msg) {
    std::lock_guard<std::mutex> lock(mu);
    for (const auto& l : lines) {
      if (l.msg == msg) return &l;
    }
    return nullptr;
  }

  std::mutex mu;
  std::deque<Line> lines;
};

// ---- an in-memory host ----

class FakeHost : public winhost::MachineManager {
 public:
  struct VM {
    int state = winhost::kStateDisabled;
    winhost::MachineSettings settings;
    std::vector<std::string> resources;
  };

  // Failures by operation name; a machine that stays after removal; states
  // that GetMachine reports one after the other (the last one sticks).
  std::map<std::string, errors::Error> fail;
  bool removalIgnored = false;
  bool stopWorks = true;
  std::deque<int> states;
  std::map<std::string, VM> vms;
  std::vector<std::string> calls;

  Result<bool> Exists(const std::string& name) override {
    calls.push_back("exists");
    if (fail.count("exists")) return fail["exists"];
    return vms.count(name) > 0;
  }
  Result<winhost::Machine> GetMachine(const std::string& name) override {
    calls.push_back("get");
    if (fail.count("get")) return fail["get"];
    if (!vms.count(name)) return winhost::ErrMachineNotFound();
    if (!states.empty()) {
      vms[name].state = states.front();
      if (states.size() > 1) states.pop_front();
    }
    return winhost::Machine{name, "id:" + name, vms[name].state};
  }
  Result<winhost::Machine> DefineMachine(const winhost::MachineSettings& s) override {
    calls.push_back("define");
    if (fail.count("define")) return fail["define"];
    vms[s.name].settings = s;
    return winhost::Machine{s.name, "id:" + s.name, winhost::kStateDisabled};
  }
  Result<winhost::ResourceRef> add(const winhost::Machine& m, const std::string& what) {
    calls.push_back(what);
    if (fail.count(what)) return fail[what];
    vms[m.name].resources.push_back(what);
    return what;
  }
  Result<winhost::ResourceRef> AddSCSIController(const winhost::Machine& m) override { return add(m, "scsi"); }
  Result<winhost::ResourceRef> AddSyntheticDiskDrive(const winhost::Machine& m, const winhost::ResourceRef&,
                                                     int address) override {
    return add(m, "drive@" + std::to_string(address));
  }
  Result<winhost::ResourceRef> AddVirtualHardDisk(const winhost::Machine& m, const winhost::ResourceRef&,
                                                  const std::string& path) override {
    return add(m, "vhd:" + path);
  }
  Result<winhost::ResourceRef> AddSyntheticNetworkAdapter(const winhost::Machine& m) override {
    return add(m, "nic");
  }
  errors::Error ConnectToSwitch(const winhost::Machine& m, const winhost::ResourceRef&,
                                const std::string& sw) override {
    auto r = add(m, "switch:" + sw);
    return r ? errors::Error() : r.error();
  }
  errors::Error Start(winhost::Machine& m) override {
    calls.push_back("start");
    if (fail.count("start")) return fail["start"];
    vms[m.name].state = m.enabledState = winhost::kStateEnabled;
    return {};
  }
  errors::Error Stop(winhost::Machine& m) override {
    calls.push_back("stop");
    if (!stopWorks) return winhost::ErrStopTimedOut();
    vms[m.name].state = m.enabledState = winhost::kStateDisabled;
    return {};
  }
  errors::Error TurnOff(winhost::Machine& m) override {
    calls.push_back("turnoff");
    vms[m.name].state = m.enabledState = winhost::kStateDisabled;
    return {};
  }
  errors::Error Remove(winhost::Machine& m, const std::string& disk) override {
    calls.push_back("remove:" + disk);
    if (m.enabledState != winhost::kStateDisabled) return winhost::ErrInvalidState();
    if (!removalIgnored) vms.erase(m.name);
    return {};
  }
};

class HyperV : public ::testing::Test {
 protected:
  void SetUp() override {
    old = slog::Default();
    slog::SetDefault(slog::Logger(logs));
    vhdx = (fs::temp_directory_path() / ("kr-hyperv-" + std::to_string(::getpid()) + ".vhdx")).string();
    std::ofstream(vhdx) << "x";
    auto m = NewHyperVManager(vhdx, 1 << 30, {"br0", "ignored"}, host, clock);
    ASSERT_TRUE(m);
    vm = *m;
  }
  void TearDown() override {
    slog::SetDefault(old);
    fs::remove(vhdx);
  }

  slog::Logger old{nullptr};
  std::shared_ptr<Capture> logs = std::make_shared<Capture>();
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  clk::Fake clock;
  std::string vhdx;
  HyperVManager vm;
};

TEST(VMName, FormatInLocalTime) {
  std::string oldTZ = getenv("TZ") ? getenv("TZ") : "";
  struct Case {
    const char* tz;
    int64_t unixSeconds;
    int64_t nanos;
    const char* want;
  } cases[] = {
      {"UTC0", 1741944615, 0, "windows-baker-template-20250314-093015-000000000"},
      {"UTC0", 1741944615, 999999999, "windows-baker-template-20250314-093015-000000000"},
      {"CET-1", 1741941015, 0, "windows-baker-template-20250314-093015-000000000"},
      {"UTC0", 1735689599, 0, "windows-baker-template-20241231-235959-000000000"},
  };
  for (const auto& c : cases) {
    setenv("TZ", c.tz, 1);
    tzset();
    clk::Time t{std::chrono::seconds(c.unixSeconds) + std::chrono::nanoseconds(c.nanos)};
    EXPECT_EQ(VMNameAt(t), c.want) << c.tz << " " << c.unixSeconds;
  }
  if (oldTZ.empty()) unsetenv("TZ"); else setenv("TZ", oldTZ.c_str(), 1);
  tzset();
}

TEST(VMStateText, Table) {
  std::vector<std::string> want = {"unknown", "other", "enabled", "disabled", "shutting down", "not applicable",
                                   "enabled but offline", "in test", "deferred", "quiesce", "starting"};
  for (int code = 0; code <= 10; ++code) EXPECT_EQ(VMStateText(code), want[code]) << code;
  for (int code : {-1, 11, 32768}) EXPECT_EQ(VMStateText(code), "starting") << code;
}

TEST_F(HyperV, NewManagerFields) {
  EXPECT_EQ(vm.nameSpace, "root\\virtualization\\v2");
  EXPECT_EQ(vm.hostname, "localhost");
  EXPECT_EQ(vm.networkSwitchName, "br0");
  EXPECT_EQ(vm.vmName, VMNameAt(clock.Now()));
  EXPECT_EQ(vm.vhdxDiskSize, 1 << 30);
  auto rel = NewHyperVManager("cache/raw-disk.vhdx", 5, {}, host, clock);
  ASSERT_TRUE(rel);
  EXPECT_EQ(rel->vhdxDiskPath, (fs::current_path() / "cache/raw-disk.vhdx").string());
  EXPECT_EQ(rel->networkSwitchName, "");
  auto win = NewHyperVManager("C:\\cache\\raw-disk.vhdx", 5, {""}, host, clock);
  ASSERT_TRUE(win);
  EXPECT_EQ(win->vhdxDiskPath, "C:\\cache\\raw-disk.vhdx");
}

TEST_F(HyperV, CreateDefinesAttachesAndStarts) {
  ASSERT_FALSE(vm.CreateVM());
  EXPECT_THAT(host->calls, ElementsAre("exists", "define", "scsi", "drive@0", "vhd:" + vhdx, "nic", "switch:br0",
                                       "get", "start"));
  const auto& s = host->vms[vm.vmName].settings;
  EXPECT_EQ(s.memoryMB, 4096);
  EXPECT_EQ(s.memoryLimitMB, 4096);
  EXPECT_EQ(s.processors, 4);
  EXPECT_EQ(host->vms[vm.vmName].state, winhost::kStateEnabled);
  const Line* first = logs->Find("Creating Hyper-V VM");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->attrs.at("memory"), "4096");
  EXPECT_EQ(first->attrs.at("cpus"), "4");
  EXPECT_EQ(first->attrs.at("networkSwitch"), "br0");
  EXPECT_EQ(first->attrs.at("vhdxPath"), vhdx);
  EXPECT_THAT(logs->Messages(),
              ElementsAre("Creating Hyper-V VM", "VHDX file validated", "Building VM system settings...",
                          "VM system settings built successfully", "Configuring VM drive settings...",
                          "VM drive settings configured successfully", "Configuring VM network settings...",
                          "VM network settings configured successfully", "Starting VM...", "VM state before start",
                          "VM started", "VM created and started successfully"));
  EXPECT_EQ(logs->Find("VM started")->attrs.at("state"), "enabled");
  EXPECT_EQ(logs->Find("VM state before start")->attrs.at("stateCode"), "3");
}

TEST_F(HyperV, FailuresNameTheStepAndLeaveNoMachine) {
  errors::Error boom = errors::New("boom");
  struct Case {
    const char* failing;
    const char* want;
    bool cleanedUp;  // a half-made machine existed and was removed
  } cases[] = {
      {"exists", "failed to check if VM exists: boom", false},
      {"define", "failed to build system settings: boom", false},
      {"scsi", "failed to configure drive settings (check if VHDX is locked or corrupted): boom", true},
      {"vhd:", "failed to configure drive settings (check if VHDX is locked or corrupted): boom", true},
      {"switch:br0", "failed to configure network settings (check if virtual switch 'br0' exists): boom", true},
      {"start", "failed to start VM: failed to start vm: boom", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    *host = FakeHost();
    logs->lines.clear();
    host->fail[std::string(c.failing) == "vhd:" ? "vhd:" + vhdx : c.failing] = boom;
    auto err = vm.CreateVM();
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_TRUE(errors::Is(err, boom));
    EXPECT_TRUE(host->vms.empty());
    EXPECT_EQ(logs->Find("Cleaning up partially created VM due to error") != nullptr, c.cleanedUp);
  }
  const Line* hint = logs->Find("Failed to start VM");
  ASSERT_NE(hint, nullptr);
  EXPECT_EQ(hint->attrs.at("hint"), "Check if VHDX is locked, virtual switch exists, or Hyper-V service is running");
  EXPECT_EQ(hint->attrs.at("error"), "boom");

  *host = FakeHost();
  fs::remove(vhdx);
  EXPECT_EQ(vm.CreateVM().Message(), "VHDX file not accessible: stat " + vhdx + ": no such file or directory");
  EXPECT_TRUE(host->vms.empty());
}

TEST_F(HyperV, FailedCleanupIsLoggedAndKeepsTheFirstError) {
  host->fail["get"] = errors::New("host gone");  // startVM and the clean-up's DeleteVM both fail to read it
  auto err = vm.CreateVM();
  EXPECT_EQ(err.Message(), "failed to start VM: failed to get VM: host gone");
  const Line* l = logs->Find("Failed to cleanup partially created VM");
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->attrs.at("error"), "failed to get VM: host gone");
}

TEST_F(HyperV, LeftoverIsRemovedAndVerifiedBeforeCreating) {
  host->vms[vm.vmName].state = winhost::kStateEnabled;  // a running leftover of a killed run
  clk::Time began = clock.Now();
  ASSERT_FALSE(vm.CreateVM());
  EXPECT_THAT(host->calls, ElementsAre("exists", "get", "stop", "remove:", "exists", "define", "scsi", "drive@0",
                                       "vhd:" + vhdx, "nic", "switch:br0", "get", "start"));
  // The stop is followed by its 2 s pause, the removal is confirmed at the first 2 s tick.
  EXPECT_EQ(clock.Now() - began, std::chrono::seconds(4));
  auto msgs = logs->Messages();
  EXPECT_THAT(std::vector<std::string>(msgs.begin(), msgs.begin() + 8),
              ElementsAre("Creating Hyper-V VM", "VM already exists, removing it before creating new one",
                          "VM state before deletion", "VM is running, stopping it before deletion", "Removing VM",
                          "VM removed successfully", "Waiting for VM deletion to complete...",
                          "VM successfully deleted and verified"));
}

TEST_F(HyperV, LeftoverThatStaysFailsAfterTwentySeconds) {
  host->vms[vm.vmName];  // defined and off
  host->removalIgnored = true;
  clk::Time began = clock.Now();
  auto err = vm.CreateVM();
  EXPECT_EQ(err.Message(), "VM still exists after deletion attempt (timeout after 20 seconds)");
  // The clean-up removes it once more (the leftover is still there); it never changes the result.
  EXPECT_NE(logs->Find("Cleaning up partially created VM due to error"), nullptr);
  EXPECT_EQ(clock.Now() - began, std::chrono::seconds(20));
  std::vector<std::string> attempts, elapsed;
  for (const auto& l : logs->lines) {
    if (l.msg != "VM still exists, waiting...") continue;
    attempts.push_back(l.attrs.at("attempt"));
    elapsed.push_back(l.attrs.at("elapsed"));
  }
  EXPECT_THAT(attempts, ElementsAre("1", "2", "3", "4", "5", "6", "7", "8", "9"));
  EXPECT_EQ(elapsed.front(), "2s");
  EXPECT_EQ(elapsed.back(), "18s");

  // A leftover that cannot be removed at all stops the creation at once.
  *host = FakeHost();
  host->vms[vm.vmName].state = winhost::kStateEnabled;
  host->stopWorks = false;
  err = vm.CreateVM();
  EXPECT_EQ(err.Message(), "failed to remove existing VM (may be locked or in use): failed to remove VM: invalid state");
  EXPECT_TRUE(errors::Is(err, winhost::ErrInvalidState()));
  EXPECT_NE(logs->Find("Failed to gracefully stop VM, forcing deletion"), nullptr);
}

TEST_F(HyperV, MonitorReportsOnceWhenTheGuestIsOff) {
  host->vms[vm.vmName];
  host->states = {winhost::kStateStarting, winhost::kStateEnabled, winhost::kStateEnabled, winhost::kStateDisabled};
  auto ctx = std::make_shared<MonitorContext>(clock, std::chrono::minutes(30));
  auto report = std::make_shared<VMReport>();
  clk::Time began = clock.Now();
  vm.MonitorVM(ctx, report);
  EXPECT_EQ(report->TryReceive(), std::optional<bool>(true));
  EXPECT_EQ(clock.Now() - began, std::chrono::seconds(120));  // the fourth 30 s check
  EXPECT_NE(logs->Find("VM is shutdown, continue to deletion."), nullptr);
  EXPECT_EQ(logs->Find("VM Status")->attrs.at("state"), "starting");
  report->Send(false);  // only the first report counts
  EXPECT_EQ(report->TryReceive(), std::optional<bool>(true));
}

TEST_F(HyperV, MonitorKeepsGoingThroughErrorsAndGivesUpAtTheDeadline) {
  host->vms[vm.vmName];
  host->fail["get"] = errors::New("wmi busy");
  auto ctx = std::make_shared<MonitorContext>(clock, std::chrono::minutes(3));
  auto report = std::make_shared<VMReport>();
  vm.MonitorVM(ctx, report);
  EXPECT_EQ(report->TryReceive(), std::optional<bool>(false));
  EXPECT_TRUE(errors::Is(ctx->Err(), MonitorContext::DeadlineExceeded()));
  int errorsLogged = 0;
  for (const auto& l : logs->lines) errorsLogged += l.msg == "Error getting VM status";
  EXPECT_EQ(errorsLogged, 5);  // at 30 s ... 150 s; the tick at 180 s is the deadline
  EXPECT_NE(logs->Find("hyper-v VM failed to finish, check the VM status manually."), nullptr);

  // A cancel ends it too, from another task, within a second of clock time.
  auto cancelled = std::make_shared<MonitorContext>(clk::Real(), std::chrono::minutes(30));
  auto report2 = std::make_shared<VMReport>();
  HyperVManager copy = vm;
  std::thread t([copy, cancelled, report2]() mutable { copy.MonitorVM(cancelled, report2); });
  cancelled->Cancel();
  t.join();
  EXPECT_EQ(report2->TryReceive(), std::optional<bool>(false));
  EXPECT_TRUE(errors::Is(cancelled->Err(), MonitorContext::Canceled()));
}

TEST_F(HyperV, DeleteStopsARunningMachineAndKeepsTheDisk) {
  host->vms[vm.vmName].state = winhost::kStateEnabled;
  clk::Time began = clock.Now();
  ASSERT_FALSE(vm.DeleteVM());
  EXPECT_THAT(host->calls, ElementsAre("get", "stop", "remove:"));
  EXPECT_EQ(clock.Now() - began, std::chrono::seconds(2));
  EXPECT_TRUE(fs::exists(vhdx));

  // Off already: no stop, no pause.
  *host = FakeHost();
  host->vms[vm.vmName];
  began = clock.Now();
  ASSERT_FALSE(vm.DeleteVM());
  EXPECT_THAT(host->calls, ElementsAre("get", "remove:"));
  EXPECT_EQ(clock.Now(), began);

  // A guest that ignores the request: the removal reports the machine as not removable.
  *host = FakeHost();
  host->vms[vm.vmName].state = winhost::kStateEnabled;
  host->stopWorks = false;
  auto err = vm.DeleteVM();
  EXPECT_EQ(err.Message(), "failed to remove VM: invalid state");
  const Line* warn = logs->Find("Failed to gracefully stop VM, forcing deletion");
  ASSERT_NE(warn, nullptr);
  EXPECT_EQ(warn->attrs.at("error"), "machine did not turn off in time");

  *host = FakeHost();
  EXPECT_EQ(vm.DeleteVM().Message(), "failed to get VM: machine not found");
}

}  // namespace
}  // namespace disk
