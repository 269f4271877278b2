#include "platform/winhost/linux/qemu_machine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/errors/error.h"
#include "platform/winhost/host.h"
#include "platform/winhost/machine.h"
#include "tests/fixtures/efi-guest/guest_disk.h"
#include "tests/support/run_binary.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace winhost::qemu {
namespace {

// Host waits at half length (the 10 s graceful stop takes 5 s), set before the
// host clock is first used.
const bool kScaled = [] {
  setenv("KR_HOST_TIME_SCALE", "0.5", 1);
  setenv("KR_HOST_ACCEL", "auto", 1);
  return true;
}();

using testsupport::TempDir;

Definition oneDiskDefinition() {
  Definition d;
  d.name = "vm-1";
  d.memoryMB = 4096;
  d.memoryLimitMB = 4096;
  d.processors = 4;
  d.controllers = {{"scsi0", {{"scsi0/0", 0, "/c/disk.vhdx", "vhdx"}}}};
  d.adapters = {{"nic0", true, ""}};
  return d;
}

std::vector<std::string> after(const std::vector<std::string>& args, const std::string& flag) {
  std::vector<std::string> values;
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == flag) values.push_back(args[i + 1]);
  }
  return values;
}

TEST(EmulatorArgs, MapsTheDefinitionToTheEmulator) {
  struct Case {
    const char* what;
    Definition def;
    LaunchPlan plan;
    std::vector<std::pair<std::string, std::vector<std::string>>> want;  // flag → its values in order
  };
  LaunchPlan tcg{"tcg", 2, "/fw/CODE.fd", "/m/vm-1/vars.fd", "/m/vm-1"};
  LaunchPlan kvm{"kvm", 4, "/fw/CODE.fd", "/m/vm-1/vars.fd", "/m/vm-1"};

  Definition bridged = oneDiskDefinition();
  bridged.adapters = {{"nic0", true, "br0"}, {"nic1", false, ""}};
  Definition commas = oneDiskDefinition();
  commas.name = "a,b";
  commas.controllers[0].drives = {{"scsi0/3", 3, "/c/x,y.vhdx", "vpc"}, {"scsi0/1", 1, "", ""}};
  commas.adapters = {};

  std::vector<Case> cases = {
      {"default switch under software emulation", oneDiskDefinition(), tcg,
       {{"-name", {"guest=vm-1"}},
        {"-machine", {"q35,accel=tcg"}},
        {"-cpu", {"max"}},
        {"-smp", {"2"}},
        {"-m", {"4096"}},
        {"-drive",
         {"if=pflash,format=raw,readonly=on,file=/fw/CODE.fd", "if=pflash,format=raw,file=/m/vm-1/vars.fd",
          "file=/c/disk.vhdx,format=vhdx,if=none,id=scsi0-disk0"}},
        {"-device", {"ahci,id=scsi0", "ide-hd,drive=scsi0-disk0,bus=scsi0.0", "e1000e,netdev=nic0,mac=52:54:00:"}},
        {"-netdev", {"user,id=nic0"}},
        {"-qmp", {"unix:qmp.sock,server=on,wait=off"}},
        {"-display", {"none"}},
        {"-serial", {"file:/m/vm-1/serial.log"}},
        {"-pidfile", {"/m/vm-1/qemu.pid"}}}},
      {"bridge and an unconnected adapter under KVM", bridged, kvm,
       {{"-machine", {"q35,accel=kvm"}},
        {"-cpu", {"host"}},
        {"-smp", {"4"}},
        {"-netdev", {"bridge,id=nic0,br=br0"}},
        {"-device", {"ahci,id=scsi0", "ide-hd,drive=scsi0-disk0,bus=scsi0.0", "e1000e,netdev=nic0,mac=52:54:00:",
                     "e1000e,mac=52:54:00:"}}}},
      {"commas doubled, empty drives skipped, port kept", commas, tcg,
       {{"-name", {"guest=a,,b"}},
        {"-drive",
         {"if=pflash,format=raw,readonly=on,file=/fw/CODE.fd", "if=pflash,format=raw,file=/m/vm-1/vars.fd",
          "file=/c/x,,y.vhdx,format=vpc,if=none,id=scsi0-disk3"}},
        {"-device", {"ahci,id=scsi0", "ide-hd,drive=scsi0-disk3,bus=scsi0.3"}},
        {"-netdev", {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto args = EmulatorArgs(c.def, c.plan);
    EXPECT_EQ(args.back(), "-daemonize");
    for (const auto& [flag, want] : c.want) {
      auto got = after(args, flag);
      ASSERT_EQ(got.size(), want.size()) << flag;
      for (size_t i = 0; i < want.size(); ++i) {
        // MAC addresses end in bytes derived from the names: compare the prefix.
        if (want[i].size() >= 4 && want[i].compare(want[i].size() - 4, 4, ":00:") == 0) {
          EXPECT_THAT(got[i], ::testing::StartsWith(want[i])) << flag;
          EXPECT_EQ(got[i].size(), want[i].size() + 8) << flag;
        } else {
          EXPECT_EQ(got[i], want[i]) << flag;
        }
      }
    }
  }
  // Two adapters of one machine never share a MAC; the same adapter keeps its MAC.
  auto a = after(EmulatorArgs(bridged, kvm), "-device");
  EXPECT_NE(a[2].substr(a[2].size() - 17), a[3].substr(a[3].size() - 17));
  EXPECT_EQ(a, after(EmulatorArgs(bridged, kvm), "-device"));
}

TEST(ChooseAccel, SettingAndKVM) {
  struct Case {
    const char* setting;
    bool kvm;
    const char* want;  // nullptr: an error
  } cases[] = {
      {"", true, "kvm"},     {"", false, "tcg"},     {"auto", true, "kvm"}, {"auto", false, "tcg"},
      {"tcg", true, "tcg"},  {"kvm", false, "kvm"},  {"KVM", true, nullptr}, {"hvf", true, nullptr},
  };
  for (const auto& c : cases) {
    auto got = ChooseAccel(c.setting, c.kvm);
    if (c.want == nullptr) {
      ASSERT_FALSE(got) << c.setting;
      EXPECT_EQ(got.error().Message(), "invalid KR_HOST_ACCEL \"" + std::string(c.setting) +
                                           "\": want kvm, tcg or auto");
    } else {
      ASSERT_TRUE(got) << c.setting;
      EXPECT_EQ(*got, c.want) << c.setting;
    }
  }
}

TEST(LocalPath, DriveCIsTheRoot) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"C:\\work\\cache\\raw-disk.vhdx", "/work/cache/raw-disk.vhdx"},
      {"c:/work/disk.vhdx", "/work/disk.vhdx"},
      {"/srv/disk.vhdx", "/srv/disk.vhdx"},
      {"E:\\disk.vhdx", nullptr},
      {"cache/raw-disk.vhdx", nullptr},
      {"C:disk.vhdx", nullptr},
  };
  for (const auto& c : cases) {
    auto got = LocalPath(c.in);
    if (c.want == nullptr) {
      EXPECT_FALSE(got) << c.in;
    } else {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(DefaultOptions, StateFolderUnderXDGOrHome) {
  std::string oldXdg = getenv("XDG_STATE_HOME") ? getenv("XDG_STATE_HOME") : "";
  std::string oldHome = getenv("HOME") ? getenv("HOME") : "";
  setenv("XDG_STATE_HOME", "/xdg/state", 1);
  setenv("HOME", "/home/u", 1);
  auto o = DefaultOptions();
  ASSERT_TRUE(o);
  EXPECT_EQ(o->machinesDir, "/xdg/state/rudedoziro-devedoz/machines");
  setenv("XDG_STATE_HOME", "relative", 1);  // not absolute: ignored, as the XDG rules say
  o = DefaultOptions();
  ASSERT_TRUE(o);
  EXPECT_EQ(o->machinesDir, "/home/u/.local/state/rudedoziro-devedoz/machines");
  if (oldXdg.empty()) unsetenv("XDG_STATE_HOME"); else setenv("XDG_STATE_HOME", oldXdg.c_str(), 1);
  setenv("HOME", oldHome.c_str(), 1);
}

// ---- definitions, without starting anything ----

class MachineDefinitions : public ::testing::Test {
 protected:
  void SetUp() override {
    opts.machinesDir = tmp.str() + "/state/machines";
    opts.netClassDir = tmp.str() + "/net";
    fs::create_directories(opts.netClassDir + "/br-test/bridge");
    fs::create_directories(opts.netClassDir + "/eth0");
    auto m = NewManager(opts);
    ASSERT_TRUE(m);
    vmm = std::move(*m);
    vhdx = tmp.str() + "/disk.vhdx";
    ASSERT_EQ(std::system(("qemu-img create -q -f vhdx " + vhdx + " 64M").c_str()), 0);
  }

  Machine define(const std::string& name) {
    auto m = vmm->DefineMachine({.name = name, .memoryMB = 4096, .memoryLimitMB = 4096, .processors = 4});
    EXPECT_TRUE(m) << m.error().Message();
    return m ? *m : Machine{};
  }

  TempDir tmp;
  Options opts;
  std::unique_ptr<MachineManager> vmm;
  std::string vhdx;
};

TEST_F(MachineDefinitions, DefineAttachAndRemoveLeavesTheDiskOnly) {
  auto ex = vmm->Exists("vm-a");
  ASSERT_TRUE(ex);
  EXPECT_FALSE(*ex);
  Machine m = define("vm-a");
  EXPECT_EQ(m.enabledState, kStateDisabled);
  ex = vmm->Exists("vm-a");
  ASSERT_TRUE(ex);
  EXPECT_TRUE(*ex);

  auto ctl = vmm->AddSCSIController(m);
  ASSERT_TRUE(ctl);
  auto drive = vmm->AddSyntheticDiskDrive(m, *ctl, 0);
  ASSERT_TRUE(drive);
  auto vhd = vmm->AddVirtualHardDisk(m, *drive, vhdx);
  ASSERT_TRUE(vhd) << vhd.error().Message();
  auto nic = vmm->AddSyntheticNetworkAdapter(m);
  ASSERT_TRUE(nic);
  EXPECT_FALSE(vmm->ConnectToSwitch(m, *nic, "br-test"));

  // The definition is a file another process (the next run) can read.
  std::ifstream in(opts.machinesDir + "/vm-a/machine.json");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_THAT(text, HasSubstr("\"disk\": \"" + vhdx + "\""));
  EXPECT_THAT(text, HasSubstr("\"bridge\": \"br-test\""));

  auto got = vmm->GetMachine("vm-a");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->enabledState, kStateDisabled);
  // Stop and Start rules on an off machine.
  EXPECT_TRUE(errors::Is(vmm->Stop(*got), ErrNotRunning()));

  EXPECT_FALSE(vmm->Remove(*got, ""));
  EXPECT_FALSE(fs::exists(opts.machinesDir + "/vm-a"));
  EXPECT_TRUE(fs::exists(vhdx));
  ex = vmm->Exists("vm-a");
  ASSERT_TRUE(ex);
  EXPECT_FALSE(*ex);
  auto gone = vmm->GetMachine("vm-a");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(errors::Is(gone.error(), ErrMachineNotFound()));
}

TEST_F(MachineDefinitions, NamesAreUniqueAndStayInsideTheStateFolder) {
  define("vm-a");
  auto again = vmm->DefineMachine({.name = "vm-a", .memoryMB = 1, .memoryLimitMB = 1, .processors = 1});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "machine \"vm-a\" already exists");
  for (std::string bad : std::vector<std::string>{"", ".", "..", "../x", "a/b", "a\\b", "a\nb"}) {
    auto m = vmm->DefineMachine({.name = bad, .memoryMB = 1, .memoryLimitMB = 1, .processors = 1});
    EXPECT_FALSE(m) << bad;
    auto ex = vmm->Exists(bad);
    ASSERT_TRUE(ex);
    EXPECT_FALSE(*ex) << bad;
  }
  EXPECT_FALSE(fs::exists(tmp.str() + "/state/x"));
  // A folder left without its definition (a define cut short) does not block the name.
  fs::create_directories(opts.machinesDir + "/vm-b");
  define("vm-b");
}

TEST_F(MachineDefinitions, ResourceFaults) {
  Machine m = define("vm-a");
  auto ctl = vmm->AddSCSIController(m);
  ASSERT_TRUE(ctl);
  EXPECT_FALSE(vmm->AddSyntheticDiskDrive(m, "scsi9", 0));
  EXPECT_FALSE(vmm->AddSyntheticDiskDrive(m, *ctl, 6));
  auto drive = vmm->AddSyntheticDiskDrive(m, *ctl, 0);
  ASSERT_TRUE(drive);
  EXPECT_FALSE(vmm->AddSyntheticDiskDrive(m, *ctl, 0));

  auto missing = vmm->AddVirtualHardDisk(m, *drive, tmp.str() + "/nope.vhdx");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), HasSubstr("no such file or directory"));
  std::string raw = tmp.str() + "/raw.img";
  ASSERT_EQ(std::system(("qemu-img create -q -f raw " + raw + " 1M").c_str()), 0);
  auto notVhd = vmm->AddVirtualHardDisk(m, *drive, raw);
  ASSERT_FALSE(notVhd);
  EXPECT_THAT(notVhd.error().Message(), HasSubstr("is not a virtual hard disk (format raw)"));
  ASSERT_TRUE(vmm->AddVirtualHardDisk(m, *drive, vhdx));
  EXPECT_FALSE(vmm->AddVirtualHardDisk(m, *drive, vhdx));  // the drive is full

  auto nic = vmm->AddSyntheticNetworkAdapter(m);
  ASSERT_TRUE(nic);
  for (std::string sw : {"eth0", "no-such-switch", "../br-test", "a-name-far-too-long-for-linux"}) {
    auto err = vmm->ConnectToSwitch(m, *nic, sw);
    EXPECT_TRUE(errors::Is(err, ErrSwitchNotFound())) << sw;
    EXPECT_THAT(err.Message(), HasSubstr("\"" + sw + "\"")) << sw;
  }
  for (std::string sw : {"", kDefaultSwitchName, "Default Switch"}) {
    EXPECT_FALSE(vmm->ConnectToSwitch(m, *nic, sw)) << sw;
  }
}

TEST_F(MachineDefinitions, MissingEmulatorOrFirmwareNamesThePackage) {
  Machine m = define("vm-a");
  Options noEmu = opts;
  noEmu.emulator = "qemu-system-x86_64-not-installed";
  auto vmm2 = NewManager(noEmu);
  ASSERT_TRUE(vmm2);
  auto err = (*vmm2)->Start(m);
  EXPECT_THAT(err.Message(), HasSubstr("install the qemu-system-x86 package"));

  Options noFw = opts;
  noFw.firmwareDir = tmp.str() + "/no-ovmf";
  auto vmm3 = NewManager(noFw);
  ASSERT_TRUE(vmm3);
  err = (*vmm3)->Start(m);
  EXPECT_THAT(err.Message(), HasSubstr(noFw.firmwareDir + "/OVMF_CODE_4M.fd not found; install the ovmf package"));
  EXPECT_EQ(m.enabledState, kStateDisabled);
  // Nothing was started: the machine is still off and removable.
  EXPECT_FALSE(vmm->Remove(m, ""));
}

// ---- real machines: QEMU with OVMF booting the stand-in guest ----

class RealMachine : public MachineDefinitions {
 protected:
  // A defined machine whose disk boots the guest of `mode`.
  Machine defineWithGuest(const std::string& name, const std::string& mode, const std::string& disk) {
    EXPECT_EQ(efiguest::MakeGuestDisk(efiguest::GuestPath(mode), disk), "");
    Machine m = define(name);
    auto ctl = vmm->AddSCSIController(m);
    auto drive = vmm->AddSyntheticDiskDrive(m, *ctl, 0);
    auto vhd = vmm->AddVirtualHardDisk(m, *drive, disk);
    EXPECT_TRUE(vhd) << vhd.error().Message();
    auto nic = vmm->AddSyntheticNetworkAdapter(m);
    EXPECT_FALSE(vmm->ConnectToSwitch(m, *nic, ""));
    return m;
  }

  // Polls the machine's state (real time, at most `limit`) until it is `want`.
  int waitForState(const std::string& name, int want, std::chrono::seconds limit = std::chrono::seconds(50)) {
    auto until = std::chrono::steady_clock::now() + limit;
    int st = -1;
    while (std::chrono::steady_clock::now() < until) {
      auto m = vmm->GetMachine(name);
      if (!m) return -1;
      st = m->enabledState;
      if (st == want) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return st;
  }

  // Nothing of the machine is left: no folder, no emulator using its folder.
  void expectNothingLeft(const std::string& name) {
    EXPECT_FALSE(fs::exists(opts.machinesDir + "/" + name));
    expectNoEmulator(name);
  }

  // No emulator process uses the machine's folder (its disks are free).
  void expectNoEmulator(const std::string& name) {
    std::string dir = opts.machinesDir + "/" + name;
    for (const auto& p : fs::directory_iterator("/proc")) {
      const std::string cmd = testsupport::ReadFile(p.path() / "cmdline");
      EXPECT_EQ(cmd.find(dir + "/"), std::string::npos) << "process " << p.path() << " still runs";
    }
  }
};

TEST_F(RealMachine, GuestBootsWritesItsRecordAndSwitchesOff) {
  std::string disk = tmp.str() + "/guest.vhdx";
  Machine m = defineWithGuest("vm-off", "off", disk);
  ASSERT_FALSE(vmm->Start(m)) << "start";
  EXPECT_EQ(m.enabledState, kStateEnabled);
  EXPECT_TRUE(fs::exists(opts.machinesDir + "/vm-off/vars.fd"));
  EXPECT_EQ(waitForState("vm-off", kStateDisabled), kStateDisabled);
  EXPECT_EQ(efiguest::ReadRecord(disk), "boots=1\nmode=off\n");
  auto got = vmm->GetMachine("vm-off");
  ASSERT_TRUE(got);
  ASSERT_FALSE(vmm->Remove(*got, ""));
  expectNothingLeft("vm-off");
  EXPECT_TRUE(fs::exists(disk));
}

TEST_F(RealMachine, GuestThatRestartsOnceBootsTwice) {
  std::string disk = tmp.str() + "/guest.vhdx";
  Machine m = defineWithGuest("vm-reboot", "reboot-once", disk);
  ASSERT_FALSE(vmm->Start(m));
  EXPECT_EQ(waitForState("vm-reboot", kStateDisabled), kStateDisabled);
  EXPECT_EQ(efiguest::ReadRecord(disk), "boots=2\nmode=reboot-once\n");
  auto got = vmm->GetMachine("vm-reboot");
  ASSERT_TRUE(got);
  EXPECT_FALSE(vmm->Remove(*got, ""));
  expectNothingLeft("vm-reboot");
}

TEST_F(RealMachine, HangingGuestRunsUntilThePowerButton) {
  std::string disk = tmp.str() + "/guest.vhdx";
  Machine m = defineWithGuest("vm-hang", "hang", disk);
  ASSERT_FALSE(vmm->Start(m));
  EXPECT_EQ(m.enabledState, kStateEnabled);

  // Running: a second start, a removal and a second machine on the same disk are refused.
  EXPECT_TRUE(errors::Is(vmm->Start(m), ErrAlreadyRunning()));
  EXPECT_TRUE(errors::Is(vmm->Remove(m, ""), ErrInvalidState()));
  Machine other = define("vm-other");
  auto ctl = vmm->AddSCSIController(other);
  auto drive = vmm->AddSyntheticDiskDrive(other, *ctl, 0);
  auto locked = vmm->AddVirtualHardDisk(other, *drive, disk);
  ASSERT_FALSE(locked);
  EXPECT_THAT(locked.error().Message(), HasSubstr("lock"));
  EXPECT_FALSE(vmm->Remove(other, ""));

  // The guest has written its record by the time it waits; wait for that, so
  // that the power button comes while the guest runs.
  for (int i = 0; i < 120 && efiguest::ReadRecord(disk).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_EQ(efiguest::ReadRecord(disk), "boots=1\nmode=hang\n");
  EXPECT_EQ(waitForState("vm-hang", kStateEnabled, std::chrono::seconds(1)), kStateEnabled);
  ASSERT_FALSE(vmm->Stop(m)) << "graceful stop";
  EXPECT_EQ(m.enabledState, kStateDisabled);
  // Off means off: the emulator is gone with the disk when the stop returns.
  expectNoEmulator("vm-hang");
  EXPECT_FALSE(vmm->Remove(m, ""));
  expectNothingLeft("vm-hang");
}

TEST_F(RealMachine, GuestIgnoringThePowerButtonIsNotRemovableUntilTurnedOff) {
  std::string disk = tmp.str() + "/guest.vhdx";
  Machine m = defineWithGuest("vm-deaf", "ignore-power", disk);
  ASSERT_FALSE(vmm->Start(m));
  auto err = vmm->Stop(m);
  EXPECT_TRUE(errors::Is(err, ErrStopTimedOut())) << err.Message();
  EXPECT_EQ(m.enabledState, kStateEnabled);
  EXPECT_TRUE(errors::Is(vmm->Remove(m, ""), ErrInvalidState()));
  EXPECT_FALSE(vmm->TurnOff(m));
  EXPECT_EQ(m.enabledState, kStateDisabled);
  EXPECT_FALSE(vmm->Remove(m, ""));
  expectNothingLeft("vm-deaf");
}

}  // namespace
}  // namespace winhost::qemu
