// One run of the disk steps on the Linux host backend (create, attach,
// initialise, three partitions, format, mount an ISO holding a WIM, DISM apply
// and answer file, bcdboot, files written to the Windows volume, detach), then
// the VHDX read back only with independent tools: qemu-img, sgdisk, fsck.fat,
// mtools, ntfsfix, ntfsls/ntfscat and hivexregedit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>

#include "baker/bakery/wmi/disk/storage.h"
#include "baker/file/file.h"
#include "baker/toolrun/toolrun.h"
#include "platform/proc/proc.h"
#include "platform/winhost/backend.h"
#include "tests/support/files.h"

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

const bool kTrace = [] {
  return setenv("MTOOLS_SKIP_CHECK", "1", 1) == 0;
}();

struct Run {
  int code;
  std::string out;
};
Run run(const std::string& program, std::vector<std::string> args) {
  proc::Command cmd;
  cmd.path = program;
  cmd.args = std::move(args);
  cmd.stderrMode = proc::Stream::ToStdout;
  auto r = proc::Run(cmd);
  if (!r) return {-1, r.error().Message()};
  return {r->exitCode, r->out};
}

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 g(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(g() & 0xff);
  return s;
}

void writeFile(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// Host path of a local file (the C: drive is the local root).
std::string hostPath(const fs::path& p) {
  std::string s = "C:" + p.string();
  for (auto& c : s) {
    if (c == '/') c = '\\';
  }
  return s;
}

errors::Error writeHost(const std::string& path, const std::string& data) {
  auto& files = winhost::DefaultHost().Files();
  auto w = files.Create(path, 0644);
  if (!w) return w.error();
  if (auto err = (*w)->Write(data)) return err;
  return (*w)->Close();
}

class DiskSteps : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kr-disksteps-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("KR_HOST_TRACE", (dir_ / "trace.jsonl").c_str(), 1);
    // The installation image: a WIM (wimlib) inside an ISO (xorriso).
    fs::path src = dir_ / "wimsrc";
    bootmgr_ = randomBytes(70000, 1);
    hosts_ = "127.0.0.1 localhost\r\n";
    writeFile(src / "Windows/Boot/EFI/bootmgfw.efi", bootmgr_);
    writeFile(src / "Windows/Boot/EFI/en-US/bootmgfw.efi.mui", "mui");
    writeFile(src / "Windows/Boot/Fonts/wgl4_boot.ttf", "font");
    writeFile(src / "Windows/System32/drivers/etc/hosts", hosts_);
    writeFile(src / "Program Files/big.bin", randomBytes(3 << 20, 2));
    ASSERT_EQ(run("wimlib-imagex", {"capture", src.string(), (dir_ / "install.wim").string(), "Test"}).code, 0);
    writeFile(dir_ / "isoroot/sources/.keep", "");
    fs::rename(dir_ / "install.wim", dir_ / "isoroot/sources/install.wim");
    auto x = run("xorriso", {"-as", "mkisofs", "-quiet", "-R", "-J", "-o", (dir_ / "win.iso").string(),
                             (dir_ / "isoroot").string()});
    ASSERT_EQ(x.code, 0) << x.out;
  }
  void TearDown() override {
    unsetenv("KR_HOST_TRACE");
    fs::remove_all(dir_);
  }

  fs::path dir_;
  std::string bootmgr_, hosts_;
};

TEST_F(DiskSteps, BakedDiskPassesIndependentChecks) {
  std::string vhdxHost = hostPath(dir_ / "disk.vhdx");
  disk::VHDXDisk vhdx = disk::NewVHDXManager(vhdxHost, 1);
  ASSERT_FALSE(vhdx.CreateVHDX());
  // A VHDX that already exists is refused, as on Windows.
  EXPECT_EQ(vhdx.CreateVHDX().Message(), "failed to create virtual disk: The file exists.");

  auto [number, attachErr] = vhdx.AttachVHDX();
  ASSERT_FALSE(attachErr) << attachErr.Message();
  ASSERT_GE(number, 1);
  auto dm = disk::NewDiskManager("", number);
  ASSERT_TRUE(dm) << dm.error().Message();
  ASSERT_FALSE((*dm)->InitializeDisk());
  ASSERT_FALSE((*dm)->CreateEFISystemPartition());
  ASSERT_FALSE((*dm)->CreateMSRPartition());
  ASSERT_FALSE((*dm)->CreateWindowsPartition());
  const std::string esp = (*dm)->DriveLetters.SystemDriveLetter, win = (*dm)->DriveLetters.WindowsDriveLetter;
  ASSERT_EQ(esp.size(), 1u);
  ASSERT_EQ(win.size(), 1u);
  EXPECT_NE(esp, win);

  auto iso = disk::NewISOManager(hostPath(dir_ / "win.iso"), "");
  ASSERT_TRUE(iso);
  auto isoLetter = (*iso)->MountISO();
  ASSERT_TRUE(isoLetter) << isoLetter.error().Message();

  // Answer file and a script on the volume before DISM applies the image.
  const std::string unattend =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<unattend xmlns=\"urn:schemas-microsoft-com:unattend\">\n"
      "</unattend>\n";
  auto& files = winhost::DefaultHost().Files();
  // The bake's file utilities reach the volume by its letter.
  ASSERT_FALSE(file::WriteNested(win + ":\\Windows\\Panther\\unattend.xml", unattend));
  ASSERT_FALSE(files.MakeDirAll(win + ":\\k", 0755));
  ASSERT_FALSE(writeHost(win + ":\\k\\logonPhase1.ps1", "Write-Host phase1\r\n"));

  const std::string wim = *isoLetter + ":\\sources\\install.wim";
  // A WIM without that index.
  auto bad = toolrun::RunDISMCommand({"/Apply-Image", "/ImageFile:" + wim, "/Index:2", "/ApplyDir:" + win + ":"});
  ASSERT_TRUE(bad);
  EXPECT_THAT(bad.Message(), HasSubstr("DISM command failed: exit status 87\nOutput: "));
  ASSERT_FALSE(toolrun::RunDISMCommand({"/Apply-Image", "/ImageFile:" + wim, "/Index:1", "/ApplyDir:" + win + ":"}));
  auto applied =
      toolrun::RunDISMCommand({"/Image:" + win + ":", "/Apply-Unattend:" + win + ":\\Windows\\Panther\\unattend.xml"});
  ASSERT_FALSE(applied) << applied.Message();
  ASSERT_FALSE((*iso)->UnmountISO());

  const std::string kubelet = randomBytes(1 << 20, 3);
  writeFile(dir_ / "kubelet.exe", kubelet);
  ASSERT_FALSE(file::MkdirAll(win + ":\\k\\bin", 0755));
  ASSERT_FALSE(file::Copy((dir_ / "kubelet.exe").string(), win + ":\\k\\bin\\kubelet.exe"));
  EXPECT_EQ(file::Exists(win + ":\\k\\bin\\kubelet.exe").value_or(false), true);
  EXPECT_EQ(file::Exists(win + ":\\nothing.txt").value_or(true), false);
  EXPECT_EQ(file::Exists(win + ":\\Windows").error().Message(), "given file path is a directory: " + win + ":\\Windows");
  EXPECT_EQ(*file::GetByteValue(win + ":\\windows\\system32\\drivers\\etc\\hosts"), hosts_);
  ASSERT_FALSE(disk::ConfigureBCDBoot(win, esp));
  ASSERT_FALSE(vhdx.DetachVHDX());
  EXPECT_FALSE(vhdx.Attached);

  // Nothing of the working form is left beside the VHDX.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir_)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_THAT(left, testing::UnorderedElementsAre("disk.vhdx", "isoroot", "kubelet.exe", "trace.jsonl", "win.iso",
                                                  "wimsrc"));

  // ---- independent checks ----
  const std::string vhdxPath = (dir_ / "disk.vhdx").string();
  auto info = run("qemu-img", {"info", vhdxPath});
  EXPECT_THAT(info.out, HasSubstr("file format: vhdx"));
  fs::path full = dir_ / "full.raw";
  ASSERT_EQ(run("qemu-img", {"convert", "-f", "vhdx", "-O", "raw", vhdxPath, full.string()}).code, 0);
  auto table = run("sgdisk", {"-v", "-p", full.string()});
  ASSERT_EQ(table.code, 0) << table.out;
  EXPECT_THAT(table.out, HasSubstr("No problems found"));
  std::regex row(R"(^\s+(\d+)\s+(\d+)\s+(\d+)\s+([\d.]+ \w+)\s+([0-9A-F]{4}))");
  std::vector<std::smatch> rows;
  std::vector<std::array<std::string, 5>> parts;
  std::istringstream lines(table.out);
  for (std::string l; std::getline(lines, l);) {
    std::smatch m;
    if (std::regex_search(l, m, row)) parts.push_back({m[1], m[2], m[3], m[4], m[5]});
  }
  ASSERT_EQ(parts.size(), 3u) << table.out;
  EXPECT_EQ(parts[0][4], "EF00");
  EXPECT_EQ(parts[0][3], "200.0 MiB");
  EXPECT_EQ(parts[1][4], "0C01");
  EXPECT_EQ(parts[1][3], "128.0 MiB");
  EXPECT_EQ(parts[2][4], "0700");

  auto extract = [&](int i, const std::string& name) {
    uint64_t start = std::stoull(parts[static_cast<size_t>(i)][1]) * 512;
    uint64_t size = (std::stoull(parts[static_cast<size_t>(i)][2]) + 1) * 512 - start;
    fs::path out = dir_ / name;
    auto r = run("qemu-img", {"convert", "--image-opts",
                              "driver=raw,offset=" + std::to_string(start) + ",size=" + std::to_string(size) +
                                  ",file.driver=vhdx,file.file.filename=" + vhdxPath,
                              "-O", "raw", out.string()});
    EXPECT_EQ(r.code, 0) << r.out;
    return out.string();
  };
  std::string espImg = extract(0, "esp.img"), winImg = extract(2, "win.img");

  // ESP: a clean FAT with the boot files and the store.
  auto fsck = run("fsck.fat", {"-n", espImg});
  EXPECT_EQ(fsck.code, 0) << fsck.out;
  auto boot = run("mdir", {"-b", "-i", espImg, "::/EFI/Boot"});
  EXPECT_THAT(boot.out, HasSubstr("bootx64.efi"));
  auto msboot = run("mdir", {"-b", "-i", espImg, "::/EFI/Microsoft/Boot"});
  EXPECT_THAT(msboot.out, HasSubstr("BCD"));
  EXPECT_THAT(msboot.out, HasSubstr("bootmgfw.efi"));
  EXPECT_EQ(run("mtype", {"-i", espImg, "::/EFI/Boot/bootx64.efi"}).out, bootmgr_);
  fs::path bcd = dir_ / "BCD";
  ASSERT_EQ(run("mcopy", {"-n", "-i", espImg, "::/EFI/Microsoft/Boot/BCD", bcd.string()}).code, 0);
  auto reg = run("hivexregedit", {"--export", bcd.string(), "\\"});
  ASSERT_EQ(reg.code, 0) << reg.out;
  EXPECT_THAT(reg.out, HasSubstr("\\Objects\\{9dea862c-5cdd-4e70-acc1-f32b344d4795}\\Elements\\11000001]"));
  EXPECT_THAT(reg.out, HasSubstr("\\Elements\\21000001]"));  // a Windows boot loader's OS device
  // The device elements name the partitions by their GPT GUIDs (Windows byte order).
  auto guidHex = [&](int n) {
    auto i = run("sgdisk", {"-i", std::to_string(n), full.string()}).out;
    std::smatch m;
    std::regex re("Partition unique GUID: ([0-9A-F-]{36})");
    EXPECT_TRUE(std::regex_search(i, m, re)) << i;
    std::string g = m[1];
    std::string hex;
    for (char c : g) {
      if (c != '-') hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    std::string out;
    for (int k = 0; k < 16; ++k) out += (k ? "," : "") + hex.substr(static_cast<size_t>(order[k]) * 2, 2);
    return out;
  };
  std::string flat = std::regex_replace(reg.out, std::regex("\\\\\r?\n\\s*"), "");
  EXPECT_THAT(flat, HasSubstr(guidHex(1)));
  EXPECT_THAT(flat, HasSubstr(guidHex(3)));

  // Windows volume: a clean NTFS holding the image's files and ours, byte-equal.
  auto fix = run("ntfsfix", {"-n", winImg});
  EXPECT_EQ(fix.code, 0) << fix.out;
  auto ls = run("ntfsls", {"-R", winImg});
  EXPECT_THAT(ls.out, HasSubstr("Program Files"));
  EXPECT_EQ(run("ntfscat", {winImg, "/Windows/System32/drivers/etc/hosts"}).out, hosts_);
  EXPECT_EQ(run("ntfscat", {winImg, "/Windows/Boot/EFI/bootmgfw.efi"}).out, bootmgr_);
  EXPECT_EQ(run("ntfscat", {winImg, "/Windows/Panther/unattend.xml"}).out, unattend);
  EXPECT_EQ(run("ntfscat", {winImg, "/k/logonPhase1.ps1"}).out, "Write-Host phase1\r\n");
  EXPECT_EQ(run("ntfscat", {winImg, "/k/bin/kubelet.exe"}).out, kubelet);

  // The trace shows the order and that the ISO and the disk were given back.
  std::string trace = testsupport::ReadFile(dir_ / "trace.jsonl");
  auto at = [&](const std::string& s) { return trace.find(s); };
  ASSERT_NE(at("\"op\":\"AttachVirtualDisk\""), std::string::npos);
  EXPECT_LT(at("\"op\":\"AttachVirtualDisk\""), at("\"method\":\"Initialize\""));
  EXPECT_LT(at("\"method\":\"Mount\""), at("\"program\":\"dism.exe\""));
  EXPECT_LT(at("\"program\":\"dism.exe\""), at("\"method\":\"Dismount\""));
  EXPECT_LT(at("\"program\":\"bcdboot.exe\""), at("\"op\":\"DetachVirtualDisk\""));
}

// The working form of an attached VHDX holds exactly the VHDX's bytes: a new
// VHDX is all holes, one with data has it where qemu-img put it, and a file
// that is not a VHDX is refused.
TEST_F(DiskSteps, AttachShowsWhatTheVHDXHolds) {
  const uint64_t gib = uint64_t{1} << 30;
  {
    disk::VHDXDisk fresh = disk::NewVHDXManager(hostPath(dir_ / "fresh.vhdx"), 1);
    ASSERT_FALSE(fresh.CreateVHDX());
    auto [number, err] = fresh.AttachVHDX();
    ASSERT_FALSE(err) << err.Message();
    fs::path raw = dir_ / "fresh.vhdx.attached.raw";
    EXPECT_EQ(fs::file_size(raw), gib);
    int fd = ::open(raw.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    errno = 0;
    EXPECT_EQ(::lseek(fd, 0, SEEK_DATA), -1) << "a new disk's working form holds data";
    EXPECT_EQ(errno, ENXIO);
    ::close(fd);
    ASSERT_FALSE(fresh.DetachVHDX());
  }
  {
    // Data at the start, in the middle and in the last sector, through qemu-img.
    fs::path src = dir_ / "src.raw";
    std::string head = randomBytes(300000, 3), mid = randomBytes(4096, 4), tail = randomBytes(512, 5);
    {
      std::ofstream f(src, std::ios::binary);
      f << head;
      f.seekp(static_cast<std::streamoff>(gib / 2));
      f << mid;
      f.seekp(static_cast<std::streamoff>(gib - tail.size()));
      f << tail;
    }
    auto c = run("qemu-img", {"convert", "-f", "raw", "-O", "vhdx", "-o", "subformat=dynamic", src.string(),
                              (dir_ / "data.vhdx").string()});
    ASSERT_EQ(c.code, 0) << c.out;
    disk::VHDXDisk data = disk::NewVHDXManager(hostPath(dir_ / "data.vhdx"), 1);
    auto [number, err] = data.AttachVHDX();
    ASSERT_FALSE(err) << err.Message();
    auto same = run("cmp", {src.string(), (dir_ / "data.vhdx.attached.raw").string()});
    EXPECT_EQ(same.code, 0) << same.out;
    ASSERT_FALSE(data.DetachVHDX());
  }
  {
    // A new VHDX whose identifier is overwritten.
    disk::VHDXDisk bad = disk::NewVHDXManager(hostPath(dir_ / "bad.vhdx"), 1);
    ASSERT_FALSE(bad.CreateVHDX());
    {
      std::fstream f(dir_ / "bad.vhdx", std::ios::binary | std::ios::in | std::ios::out);
      f.write("notvhdx!", 8);
    }
    auto [number, err] = bad.AttachVHDX();
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Message(), HasSubstr("failed to attach virtual disk: "));
    EXPECT_FALSE(fs::exists(dir_ / "bad.vhdx.attached.raw"));
  }
}

TEST_F(DiskSteps, ToolFailuresLeaveNothingAttachedOrHalfWritten) {
  std::string vhdxHost = hostPath(dir_ / "small.vhdx");
  disk::VHDXDisk vhdx = disk::NewVHDXManager(vhdxHost, 1);
  ASSERT_FALSE(vhdx.CreateVHDX());
  std::string before = testsupport::ReadFile(dir_ / "small.vhdx");
  auto [number, err] = vhdx.AttachVHDX();
  ASSERT_FALSE(err) << err.Message();
  auto dm = disk::NewDiskManager("", number);
  ASSERT_FALSE((*dm)->InitializeDisk());
  ASSERT_FALSE((*dm)->CreateEFISystemPartition());
  ASSERT_FALSE((*dm)->CreateMSRPartition());
  ASSERT_FALSE((*dm)->CreateWindowsPartition());
  std::string win = (*dm)->DriveLetters.WindowsDriveLetter, esp = (*dm)->DriveLetters.SystemDriveLetter;
  // While attached the VHDX under its name is still the one created.
  EXPECT_EQ(testsupport::ReadFile(dir_ / "small.vhdx"), before);

  // bcdboot without boot files in the Windows volume.
  auto bcd = disk::ConfigureBCDBoot(win, esp);
  ASSERT_TRUE(bcd);
  EXPECT_THAT(bcd.Message(), HasSubstr("bcdboot.exe failed: exit status 1\nOutput: "));
  EXPECT_THAT(bcd.Message(), HasSubstr("Failure when attempting to copy boot files."));

  // A full volume: the ESP (200 MiB) cannot take 300 MiB.
  auto& files = winhost::DefaultHost().Files();
  auto w = files.Create(esp + ":\\big.bin", 0644);
  ASSERT_TRUE(w) << w.error().Message();
  std::string chunk(1 << 20, 'x');
  errors::Error full;
  for (int i = 0; i < 300 && !full; ++i) full = (*w)->Write(chunk);
  if (!full) full = (*w)->Close();
  ASSERT_TRUE(full);
  EXPECT_EQ(winhost::FileErrnoOf(full), ENOSPC) << full.Message();

  // Mounting a file that is not an ISO image.
  writeFile(dir_ / "not.iso", "not an image");
  auto iso = disk::NewISOManager(hostPath(dir_ / "not.iso"), "");
  ASSERT_TRUE(iso);
  EXPECT_EQ((*iso)->MountISO().error().Message(), "error executing mount operation: 5");

  ASSERT_FALSE(vhdx.DetachVHDX());
  EXPECT_FALSE(fs::exists(dir_ / "small.vhdx.attached.raw"));
  // Detaching twice: the disk is no longer attached.
  EXPECT_THAT(vhdx.DetachVHDX().Message(), HasSubstr("failed to detach virtual disk: "));
}

}  // namespace
