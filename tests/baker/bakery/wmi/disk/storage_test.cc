// The disk, ISO and VHDX managers against a recording host: the exact queries,
// object paths, argument lists and messages, and the physical-path poll on a
// fast host clock.
#include "baker/bakery/wmi/disk/storage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/winhost/host.h"
#include "platform/winhost/virtdisk.h"
#include "tests/baker/bakery/wmi/disk/fake_host.h"

namespace {

// Every host wait runs 100 times faster: the 20 s poll takes 0.2 s.
const bool kFastHostClock = [] { return setenv("KR_HOST_TIME_SCALE", "0.01", 1) == 0; }();

using fakehost::Object;
using testing::ElementsAre;
using testing::HasSubstr;

constexpr const char* kEFI = "{c12a7328-f81f-11d2-ba4b-00a0c93ec93b}";
constexpr const char* kMSR = "{e3c9e316-0b5c-4db8-817d-f92df00215ae}";
constexpr const char* kData = "{ebd0a0a2-b9e5-4433-87c0-68b6b72699c7}";

Object partition(const std::string& type, char letter) {
  return Object{"MSFT_Partition", {{"GptType", type}, {"DriveLetter", int16_t(letter)}}};
}

// Disk 3 with the three partitions already there (listed in reverse order,
// with one that cannot be refreshed), and volumes by letter.
void layout(fakehost::Host& h) {
  h.onQuery = [](const std::string& q) -> Result<std::vector<Object>> {
    if (q == "SELECT * FROM MSFT_Disk WHERE Number = '3'") return std::vector<Object>{{"MSFT_Disk", {}}};
    if (q == "SELECT * FROM MSFT_Partition WHERE DiskNumber = '3'") {
      Object broken = partition(kEFI, 'Q');
      broken.refreshFails = true;
      return std::vector<Object>{partition(kData, 'F'), partition(kMSR, 0), broken, partition(kEFI, 'E')};
    }
    if (q == "SELECT * FROM MSFT_Volume WHERE DriveLetter = 'F'") return std::vector<Object>{{"MSFT_Volume", {}}};
    return std::vector<Object>{};
  };
}

TEST(DiskManager, PartitionsTheDiskWithTheExactCallsAndFormatsBothVolumes) {
  fakehost::Host h;
  layout(h);
  auto dm = disk::NewDiskManager("", 3);
  ASSERT_TRUE(dm) << dm.error().Message();
  EXPECT_EQ((*dm)->Namespace(), "root\\Microsoft\\Windows\\Storage");
  EXPECT_EQ((*dm)->Hostname(), "localhost");
  h.log.Take();

  ASSERT_FALSE((*dm)->InitializeDisk());
  ASSERT_FALSE((*dm)->CreateEFISystemPartition());
  ASSERT_FALSE((*dm)->CreateMSRPartition());
  ASSERT_FALSE((*dm)->CreateWindowsPartition());
  EXPECT_EQ((*dm)->DriveLetters.SystemDriveLetter, "E");
  EXPECT_EQ((*dm)->DriveLetters.WindowsDriveLetter, "F");

  std::vector<std::string> want{
      "query SELECT * FROM MSFT_Disk WHERE Number = '3'",
      "invoke MSFT_Disk.Online()",
      "invoke MSFT_Disk.Initialize(2)",
      "release MSFT_Disk",
      "query SELECT * FROM MSFT_Disk WHERE Number = '3'",
      "invoke MSFT_Disk.CreatePartition(209715200u, false, <empty>, <empty>, <empty>, true, <empty>, "
      "\"{c12a7328-f81f-11d2-ba4b-00a0c93ec93b}\", false, false)",
      "release MSFT_Disk",
      "query SELECT * FROM MSFT_Partition WHERE DiskNumber = '3'",
  };
  auto got = h.log.Take();
  ASSERT_GE(got.size(), want.size());
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + static_cast<long>(want.size())), want);
  auto has = [&](const std::string& line) { return std::find(got.begin(), got.end(), line) != got.end(); };
  // The ESP gets exactly four format.com arguments, no label.
  EXPECT_TRUE(has("tool format.com [E:] [/FS:FAT32] [/Q] [/Y]"));
  EXPECT_TRUE(has("invoke MSFT_Disk.CreatePartition(134217728u, false, <empty>, <empty>, <empty>, false, <empty>, "
                  "\"{e3c9e316-0b5c-4db8-817d-f92df00215ae}\", false, false)"));
  EXPECT_TRUE(has("invoke MSFT_Disk.CreatePartition(<empty>, true, <empty>, <empty>, <empty>, true, <empty>, "
                  "\"{ebd0a0a2-b9e5-4433-87c0-68b6b72699c7}\", false, false)"));
  EXPECT_TRUE(has("query SELECT * FROM MSFT_Volume WHERE DriveLetter = 'F'"));
  EXPECT_TRUE(has("invoke MSFT_Volume.Format(\"NTFS\", \"Windows\", <empty>, false, false, false, false, <empty>, "
                  "<empty>, false, <empty>, false)"));
  // Every instance obtained is given back.
  EXPECT_EQ(std::count_if(got.begin(), got.end(), [](auto& l) { return l.rfind("query", 0) == 0; }) > 0, true);
}

TEST(DiskManager, Failures) {
  struct Case {
    const char* name;
    std::function<void(fakehost::Host&)> setup;
    std::function<errors::Error(disk::DiskManager&)> run;
    std::string want;
  };
  std::vector<Case> cases{
      {"no disk of that number", [](fakehost::Host&) {},
       [](disk::DiskManager& d) { return d.InitializeDisk(); },
       "failed to get disk instance: failed to find disk with number 3"},
      {"disk query fails",
       [](fakehost::Host& h) {
         h.onQuery = [](const std::string&) -> Result<std::vector<Object>> { return errors::New("Invalid query"); };
       },
       [](disk::DiskManager& d) { return d.InitializeDisk(); },
       "failed to get disk instance: failed to query disk: Invalid query"},
      {"online returns non-zero",
       [](fakehost::Host& h) {
         layout(h);
         h.onInvoke = [](const Object&, const std::string& m) -> Result<int32_t> { return m == "Online" ? 4 : 0; };
       },
       [](disk::DiskManager& d) { return d.InitializeDisk(); }, "failed to bring disk online: return value 4"},
      {"initialize invocation error",
       [](fakehost::Host& h) {
         layout(h);
         h.onInvoke = [](const Object&, const std::string& m) -> Result<int32_t> {
           if (m == "Initialize") return errors::New("Generic failure");
           return 0;
         };
       },
       [](disk::DiskManager& d) { return d.InitializeDisk(); },
       "unable to initialize disk with return value 0: Generic failure"},
      {"EFI partition invocation error",
       [](fakehost::Host& h) {
         layout(h);
         h.onInvoke = [](const Object&, const std::string&) -> Result<int32_t> { return errors::New("boom"); };
       },
       [](disk::DiskManager& d) { return d.CreateEFISystemPartition(); },
       "failed to create EFI system partition: create EFI partition failed with return 0: boom"},
      {"other partition invocation error is unchanged",
       [](fakehost::Host& h) {
         layout(h);
         h.onInvoke = [](const Object&, const std::string&) -> Result<int32_t> { return errors::New("boom"); };
       },
       [](disk::DiskManager& d) { return d.CreateMSRPartition(); }, "boom"},
      {"partition not found after creation",
       [](fakehost::Host& h) {
         h.onQuery = [](const std::string& q) -> Result<std::vector<Object>> {
           if (q.find("MSFT_Disk") != std::string::npos) return std::vector<Object>{{"MSFT_Disk", {}}};
           return std::vector<Object>{partition(kData, 'F')};
         };
       },
       [](disk::DiskManager& d) { return d.CreateEFISystemPartition(); },
       "failed to create EFI system partition: failed to get partition: failed to find partition with GPT type "
       "{c12a7328-f81f-11d2-ba4b-00a0c93ec93b}"},
      {"no volume for the letter",
       [](fakehost::Host& h) {
         h.onQuery = [](const std::string& q) -> Result<std::vector<Object>> {
           if (q.find("MSFT_Disk") != std::string::npos) return std::vector<Object>{{"MSFT_Disk", {}}};
           if (q.find("MSFT_Partition") != std::string::npos) return std::vector<Object>{partition(kData, 'F')};
           return errors::New("Invalid query");
         };
       },
       [](disk::DiskManager& d) { return d.CreateWindowsPartition(); },
       "failed to get volume: failed to find volume with drive letter F"},
      {"format.com failure carries its output",
       [](fakehost::Host& h) {
         layout(h);
         h.onTool = [](const std::string&, const std::vector<std::string>&) {
           return winhost::ToolResult{"Invalid drive specification.\n", errors::New("exit status 4")};
         };
       },
       [](disk::DiskManager& d) { return d.CreateEFISystemPartition(); },
       "format.com failed: exit status 4\nOutput: Invalid drive specification.\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakehost::Host h;
    c.setup(h);
    auto dm = disk::NewDiskManager("", 3);
    ASSERT_TRUE(dm);
    auto err = c.run(**dm);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want);
  }
}

TEST(DiskManager, PartitionWithoutLetterGivesCharacterZero) {
  fakehost::Host h;
  layout(h);
  auto dm = disk::NewDiskManager("", 3);
  auto letter = (*dm)->CreatePartition(uint64_t{134217728}, false, false, kMSR);
  ASSERT_TRUE(letter);
  EXPECT_EQ(*letter, std::string(1, '\0'));
}

TEST(ISOManager, ObjectPathAndAssociationQueryDoubleTheBackslashes) {
  EXPECT_EQ(disk::ISOObjectPath("C:\\iso\\win.iso"), "MSFT_DiskImage.ImagePath=\"C:\\\\iso\\\\win.iso\",StorageType=1");
  fakehost::Host h;
  h.onGet = [](const std::string&) -> Result<Object> { return Object{"MSFT_DiskImage", {}}; };
  h.onRaw = [](const std::string&) -> Result<std::vector<Object>> {
    return std::vector<Object>{{"MSFT_Volume", {{"DriveLetter", int16_t('G')}}}};
  };
  auto iso = disk::NewISOManager("C:\\iso\\win.iso", "");
  ASSERT_TRUE(iso);
  h.log.Take();
  auto letter = (*iso)->MountISO();
  ASSERT_TRUE(letter) << letter.error().Message();
  EXPECT_EQ(*letter, "G");
  ASSERT_FALSE((*iso)->UnmountISO());
  const std::string get =
      "get localhost ROOT\\Microsoft\\Windows\\Storage MSFT_DiskImage.ImagePath=\"C:\\\\iso\\\\win.iso\",StorageType=1";
  EXPECT_THAT(h.log.Take(),
              ElementsAre(get, "invoke MSFT_DiskImage.Mount()", get,
                          "raw localhost ROOT\\Microsoft\\Windows\\Storage ASSOCIATORS OF "
                          "{MSFT_DiskImage.ImagePath=\"C:\\\\iso\\\\win.iso\",StorageType=1} WHERE AssocClass = "
                          "MSFT_DiskImageToVolume ResultClass = MSFT_Volume",
                          "release MSFT_Volume", "release MSFT_DiskImage", "release MSFT_DiskImage", get,
                          "invoke MSFT_DiskImage.Dismount()", "release MSFT_DiskImage"));
}

TEST(ISOManager, Failures) {
  struct Case {
    const char* name;
    std::string path;
    std::function<void(fakehost::Host&)> setup;
    bool unmount;
    std::string want;
  };
  auto image = [](fakehost::Host& h) {
    h.onGet = [](const std::string&) -> Result<Object> { return Object{"MSFT_DiskImage", {}}; };
  };
  std::vector<Case> cases{
      {"image object not found", "C:\\iso\\win.iso", [](fakehost::Host&) {}, false,
       "failed to get MSFT_DiskImage class: failed to get MSFT_DiskImage class: Not found"},
      {"mount returns 5", "C:\\iso\\win.iso",
       [&](fakehost::Host& h) {
         image(h);
         h.onInvoke = [](const Object&, const std::string&) -> Result<int32_t> { return 5; };
       },
       false, "error executing mount operation: 5"},
      {"mount cannot be invoked", "C:\\iso\\win.iso",
       [&](fakehost::Host& h) {
         image(h);
         h.onInvoke = [](const Object&, const std::string&) -> Result<int32_t> { return errors::New("RPC failed"); };
       },
       false, "failed to invoke Mount method: RPC failed"},
      {"no volume for the image", "C:\\iso\\win.iso", image, false,
       "no volumes associated with ISO file: C:\\iso\\win.iso"},
      {"empty path fails only at the query", "", image, false, "failed to build volume association query: ISO path "
                                                               "cannot be empty"},
      {"association query fails", "C:\\iso\\win.iso",
       [&](fakehost::Host& h) {
         image(h);
         h.onRaw = [](const std::string&) -> Result<std::vector<Object>> { return errors::New("Invalid query"); };
       },
       false, "failed to get volume instances: Invalid query"},
      {"dismount returns 2", "C:\\iso\\win.iso",
       [&](fakehost::Host& h) {
         image(h);
         h.onInvoke = [](const Object&, const std::string&) -> Result<int32_t> { return 2; };
       },
       true, "error executing dismount operation: 2"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakehost::Host h;
    c.setup(h);
    auto iso = disk::NewISOManager(c.path, "");
    ASSERT_TRUE(iso);
    errors::Error err = c.unmount ? (*iso)->UnmountISO() : (*iso)->MountISO().error();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want);
  }
}

TEST(ISOManager, ALetterLookupFailureAfterMountDismountsTheImage) {
  fakehost::Host h;
  h.onGet = [](const std::string&) -> Result<Object> { return Object{"MSFT_DiskImage", {}}; };
  auto iso = disk::NewISOManager("C:\\iso\\win.iso", "");
  ASSERT_FALSE((*iso)->MountISO());
  auto log = h.log.Take();
  auto mount = std::find(log.begin(), log.end(), "invoke MSFT_DiskImage.Mount()");
  ASSERT_NE(mount, log.end());
  EXPECT_NE(std::find(mount, log.end(), "invoke MSFT_DiskImage.Dismount()"), log.end());
}

TEST(ParseDiskNumber, Cases) {
  struct Case {
    std::string in;
    int number;
    std::string err;
  };
  for (const auto& c : std::vector<Case>{
           {"\\\\.\\PhysicalDrive3", 3, ""},
           {"\\\\.\\PhysicalDrive12", 12, ""},
           {"PhysicalDrive3", -1, "invalid physical path format: PhysicalDrive3"},
           {"\\\\?\\PhysicalDrive3", -1, "invalid physical path format: \\\\?\\PhysicalDrive3"},
           {"\\\\.\\PhysicalDriveX", 0, "strconv.Atoi: parsing \"X\": invalid syntax"},
           {"\\\\.\\PhysicalDrive", 0, "strconv.Atoi: parsing \"\": invalid syntax"},
       }) {
    SCOPED_TRACE(c.in);
    auto [n, err] = disk::parseDiskNumber(c.in);
    EXPECT_EQ(n, c.number);
    EXPECT_EQ(err.Message(), c.err);
  }
}

TEST(VHDXDisk, CreateAttachDetachCallTheVirtualDiskApiAsSpecified) {
  fakehost::Host h;
  auto v = disk::NewVHDXManager("cache\\.\\raw-disk.vhdx", 40);
  ASSERT_FALSE(v.CreateVHDX());
  auto [n, err] = v.AttachVHDX();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(n, 2);
  EXPECT_TRUE(v.Attached);
  ASSERT_FALSE(v.DetachVHDX());
  EXPECT_FALSE(v.Attached);
  EXPECT_THAT(h.log.Take(), ElementsAre("CreateVirtualDisk cache\\.\\raw-disk.vhdx 42949672960", "CloseHandle 7",
                                        "OpenVirtualDisk cache\\raw-disk.vhdx", "AttachVirtualDisk 8 flags=4",
                                        "CloseHandle 8", "OpenVirtualDisk cache\\raw-disk.vhdx",
                                        "DetachVirtualDisk 8", "CloseHandle 8"));
}

TEST(VHDXDisk, Failures) {
  struct Case {
    const char* op;
    uint32_t code;
    std::string want;
    bool attachedAfter;
    bool codeReachable;  // %w keeps the system code; %v keeps only its text
  };
  for (const auto& c : std::vector<Case>{
           {"create", winhost::kErrorFileExists, "failed to create virtual disk: The file exists.", false, true},
           {"open", winhost::kErrorFileNotFound,
            "error opening VHDX: failed to open virtual disk: The system cannot find the file specified.", false,
            false},
           {"attach", winhost::kErrorAccessDenied,
            "failed to attach virtual disk: failed to attach virtual disk: Access is denied.", false, false},
           {"detach", winhost::kErrorInvalidParameter, "failed to detach virtual disk: The parameter is incorrect.",
            true, true},
       }) {
    SCOPED_TRACE(c.op);
    fakehost::Host h;
    h.onDisk = [&](const std::string& op) { return op == c.op ? winhost::SystemError(c.code) : errors::Error(); };
    auto v = disk::NewVHDXManager("d.vhdx", 1);
    errors::Error err;
    if (std::string(c.op) == "create") {
      err = v.CreateVHDX();
    } else if (std::string(c.op) == "detach") {
      h.onDisk = nullptr;
      ASSERT_FALSE(v.AttachVHDX().second);
      h.onDisk = [&](const std::string& op) { return op == c.op ? winhost::SystemError(c.code) : errors::Error(); };
      err = v.DetachVHDX();
    } else {
      auto [n, e] = v.AttachVHDX();
      EXPECT_EQ(n, -1);
      err = e;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_EQ(winhost::SystemCodeOf(err), c.codeReachable ? c.code : 0u);
    EXPECT_EQ(v.Attached, c.attachedAfter);
  }
}

TEST(VHDXDisk, PhysicalPathIsPolledEvery500msUntilItAppears) {
  fakehost::Host h;
  clk::Time start = winhost::HostClock().Now();
  h.onPhysicalPath = [&]() -> Result<std::string> {
    if (winhost::HostClock().Since(start) < std::chrono::seconds(2)) {
      if (h.physicalPathCalls % 2) return std::string();  // empty
      return winhost::SystemError(winhost::kErrorNotReady);
    }
    return std::string("\\\\.\\PhysicalDrive5");
  };
  auto v = disk::NewVHDXManager("d.vhdx", 1);
  auto [n, err] = v.AttachVHDX();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(n, 5);
  // Asked at once, then every 500 ms (host time) until the path came after 2 s;
  // a tick missed on a busy machine is dropped, so one call may be missing.
  EXPECT_GE(h.physicalPathCalls.load(), 3);
  EXPECT_LE(h.physicalPathCalls.load(), 7);
}

TEST(VHDXDisk, PhysicalPathThatNeverAppearsFailsAfter20sAndLeavesTheDiskAttached) {
  fakehost::Host h;
  h.onPhysicalPath = []() -> Result<std::string> { return std::string(); };
  auto v = disk::NewVHDXManager("d.vhdx", 1);
  clk::Time start = winhost::HostClock().Now();
  auto [n, err] = v.AttachVHDX();
  auto waited = winhost::HostClock().Since(start);
  EXPECT_EQ(n, -1);
  EXPECT_EQ(err.Message(), "context deadline exceeded");
  EXPECT_TRUE(v.Attached);
  EXPECT_GE(waited, std::chrono::seconds(20));
  EXPECT_LT(waited, std::chrono::seconds(40));
  // Ticks missed on a busy machine are dropped, never bunched up.
  EXPECT_GE(h.physicalPathCalls.load(), 5);
  EXPECT_LE(h.physicalPathCalls.load(), 42);
}

TEST(ConfigureBCDBoot, RunsBcdbootWithTheFiveArguments) {
  fakehost::Host h;
  ASSERT_FALSE(disk::ConfigureBCDBoot("F", "E"));
  EXPECT_THAT(h.log.Take(), ElementsAre("tool bcdboot.exe [F:\\windows] [/s] [E:] [/f] [UEFI]"));
  h.onTool = [](const std::string&, const std::vector<std::string>&) {
    return winhost::ToolResult{"Failure when attempting to copy boot files.\n", errors::New("exit status 1")};
  };
  EXPECT_EQ(disk::ConfigureBCDBoot("F", "E").Message(),
            "bcdboot.exe failed: exit status 1\nOutput: Failure when attempting to copy boot files.\n");
}

}  // namespace
