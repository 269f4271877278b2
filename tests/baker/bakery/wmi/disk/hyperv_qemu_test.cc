// The first-boot machine on the Linux host: QEMU with OVMF around a small disk
// that boots the stand-in UEFI guest.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "baker/bakery/wmi/disk/hyperv.h"
#include "platform/winhost/host.h"
#include "platform/winhost/linux/qemu_machine.h"
#include "tests/fixtures/efi-guest/guest_disk.h"

namespace fs = std::filesystem;

namespace disk {
namespace {

// The host clock at a fifth: the 30 s monitor tick takes 6 s, a graceful stop
// waits at most 2 s, the deletion check ticks every 0.4 s.
const bool kScaled = [] {
  setenv("KR_HOST_TIME_SCALE", "0.2", 1);
  return true;
}();

class FirstBootMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kr-firstboot-XXXXXX").string();
    dir = mkdtemp(tmpl.data());
    setenv("XDG_STATE_HOME", (dir + "/state").c_str(), 1);
    trace = dir + "/trace.jsonl";
    setenv("KR_HOST_TRACE", trace.c_str(), 1);
    disk = dir + "/raw-disk.vhdx";
  }
  void TearDown() override {
    unsetenv("KR_HOST_TRACE");
    // A failed test may leave an emulator behind: end those of this test only.
    for (pid_t pid : emulatorsUsing(dir)) kill(pid, SIGKILL);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  HyperVManager manager() {
    auto m = NewHyperVManager(disk, 48 << 20);
    EXPECT_TRUE(m);
    return *m;
  }

  std::string machinesDir() const { return dir + "/state/rudedoziro-devedoz/machines"; }

  static std::vector<pid_t> emulatorsUsing(const std::string& path) {
    std::vector<pid_t> pids;
    for (const auto& p : fs::directory_iterator("/proc")) {
      std::string name = p.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream in(p.path() / "cmdline");
      std::string cmd((std::istreambuf_iterator<char>(in)), {});
      if (cmd.rfind("qemu-system") != std::string::npos && cmd.find(path + "/") != std::string::npos) {
        pids.push_back(static_cast<pid_t>(std::stol(name)));
      }
    }
    return pids;
  }

  void expectNothingLeft(const std::string& name) {
    EXPECT_FALSE(fs::exists(machinesDir() + "/" + name));
    EXPECT_TRUE(emulatorsUsing(machinesDir() + "/" + name).empty());
  }

  std::string readTrace() {
    std::ifstream in(trace);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }

  std::string dir, trace, disk;
};

TEST_F(FirstBootMachine, GuestSwitchesOffAndTheMachineIsRemoved) {
  ASSERT_EQ(efiguest::MakeGuestDisk(efiguest::GuestPath("off"), disk), "");
  HyperVManager vm = manager();
  ASSERT_FALSE(vm.CreateVM());
  auto ctx = std::make_shared<MonitorContext>(winhost::HostClock(), std::chrono::minutes(30));
  auto report = std::make_shared<VMReport>();
  std::thread([copy = vm, ctx, report]() mutable { copy.MonitorVM(ctx, report); }).detach();
  EXPECT_EQ(report->Wait(*ctx), std::optional<bool>(true));
  ctx->Cancel();
  ASSERT_FALSE(vm.DeleteVM());
  expectNothingLeft(vm.vmName);
  EXPECT_EQ(efiguest::ReadRecord(disk), "boots=1\nmode=off\n");
  // Every host operation is in the trace, in order.
  std::string t = readTrace();
  size_t pos = 0;
  for (const char* op : {"machine.define", "machine.add_scsi_controller", "machine.add_disk_drive", "machine.add_vhd",
                         "machine.add_network_adapter", "machine.connect_switch", "machine.start", "machine.get",
                         "machine.remove"}) {
    size_t at = t.find(std::string("\"op\":\"") + op + "\"", pos);
    ASSERT_NE(at, std::string::npos) << op;
    pos = at;
  }
  EXPECT_EQ(t.find("\"error\""), std::string::npos) << t;
}

TEST_F(FirstBootMachine, GuestPastTheDeadlineIsStoppedAndRemoved) {
  ASSERT_EQ(efiguest::MakeGuestDisk(efiguest::GuestPath("hang"), disk), "");
  HyperVManager vm = manager();
  ASSERT_FALSE(vm.CreateVM());
  // The guest must be up to hear the power button later: wait for its record.
  for (int i = 0; i < 120 && efiguest::ReadRecord(disk).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  // A short deadline in place of the bake's 30 minutes: two monitor checks.
  auto ctx = std::make_shared<MonitorContext>(winhost::HostClock(), std::chrono::seconds(75));
  auto report = std::make_shared<VMReport>();
  std::thread monitor([copy = vm, ctx, report]() mutable { copy.MonitorVM(ctx, report); });
  monitor.join();
  EXPECT_EQ(report->TryReceive(), std::optional<bool>(false));
  ASSERT_FALSE(vm.DeleteVM()) << "the guest honours the power button";
  expectNothingLeft(vm.vmName);
  EXPECT_EQ(efiguest::ReadRecord(disk), "boots=1\nmode=hang\n");
  EXPECT_NE(readTrace().find("\"op\":\"machine.stop\""), std::string::npos);
}

TEST_F(FirstBootMachine, KilledRunLeavesALeftoverThatTheNextCreateRemoves) {
  ASSERT_EQ(efiguest::MakeGuestDisk(efiguest::GuestPath("hang"), disk), "");
  HyperVManager first = manager();
  std::fflush(nullptr);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The bake of a run that is about to be killed during its first boot.
    if (first.CreateVM()) _exit(1);
    for (;;) pause();
  }
  // Wait until its machine runs, then kill the run.
  auto vmm = winhost::NewMachineManager();
  bool running = false;
  for (int i = 0; i < 600 && !running; ++i) {
    auto m = vmm->GetMachine(first.vmName);
    running = m && m->enabledState == winhost::kStateEnabled;
    if (!running) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(running);
  // Kill it once the guest is up (a machine still in its firmware would not
  // hear the power button of the next run's removal, on Hyper-V as here).
  for (int i = 0; i < 120 && efiguest::ReadRecord(disk).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));

  // The leftover is a real one: defined, its emulator still running.
  auto left = vmm->GetMachine(first.vmName);
  ASSERT_TRUE(left);
  EXPECT_EQ(left->enabledState, winhost::kStateEnabled);

  // The next run (same second, same name) removes it, waits for the removal
  // and makes its own machine.
  HyperVManager next = first;
  ASSERT_FALSE(next.CreateVM());
  auto again = vmm->GetMachine(first.vmName);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->enabledState, winhost::kStateEnabled);
  std::string t = readTrace();
  size_t removed = t.find("\"op\":\"machine.remove\"");
  ASSERT_NE(removed, std::string::npos);
  EXPECT_NE(t.find("\"op\":\"machine.define\"", removed), std::string::npos);
  // Its guest is still in its firmware, deaf to the power button: switch it
  // off (as the bake's exit would) rather than wait for a second boot.
  ASSERT_FALSE(vmm->TurnOff(*again));
  ASSERT_FALSE(next.DeleteVM());
  expectNothingLeft(first.vmName);
}

TEST_F(FirstBootMachine, GuestIgnoringThePowerRequestIsEndedBeforeTheRunExits) {
  ASSERT_EQ(efiguest::MakeGuestDisk(efiguest::GuestPath("ignore-power"), disk), "");
  HyperVManager first = manager();
  std::fflush(nullptr);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A run whose removal fails, and which then ends normally.
    if (first.CreateVM()) _exit(1);
    auto err = first.DeleteVM();
    bool notRemovable = errors::Is(err, winhost::ErrInvalidState()) &&
                        err.Message().rfind("failed to remove VM: ", 0) == 0;
    std::exit(notRemovable ? 0 : 2);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "DeleteVM should report the machine as not removable";
  // Its emulator did not outlive the run; the definition stays as an off leftover.
  EXPECT_TRUE(emulatorsUsing(machinesDir()).empty());
  auto vmm = winhost::NewMachineManager();
  auto left = vmm->GetMachine(first.vmName);
  ASSERT_TRUE(left);
  EXPECT_EQ(left->enabledState, winhost::kStateDisabled);
  HyperVManager next = first;
  auto gone = next.DeleteVM();
  EXPECT_FALSE(gone) << gone.Message();
  expectNothingLeft(first.vmName);
}

TEST_F(FirstBootMachine, MissingDiskAndUnknownSwitchLeaveNothing) {
  HyperVManager vm = manager();
  EXPECT_EQ(vm.CreateVM().Message(), "VHDX file not accessible: stat " + disk + ": no such file or directory");
  ASSERT_EQ(efiguest::MakeGuestDisk(efiguest::GuestPath("off"), disk), "");
  auto m = NewHyperVManager(disk, 48 << 20, {"kr-no-such-br"});
  ASSERT_TRUE(m);
  auto err = m->CreateVM();
  EXPECT_THAT(err.Message(), ::testing::StartsWith(
                                 "failed to configure network settings (check if virtual switch 'kr-no-such-br' "
                                 "exists): virtual switch \"kr-no-such-br\" not found"));
  EXPECT_TRUE(errors::Is(err, winhost::ErrSwitchNotFound()));
  expectNothingLeft(m->vmName);
}

}  // namespace
}  // namespace disk
