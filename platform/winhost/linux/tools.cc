// The host's command-line tools. "dism.exe", "format.com" and "bcdboot.exe"
// are done here with real effects on the emulated volumes (wimlib, mkntfs /
// mkfs.fat, hivex); "qemu-img.exe" is the real qemu-img; any other program
// runs as a real process. Each tool answers with output text and an exit
// status the way the Windows tool would.
#include <wimlib.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <iostream>

#include "platform/proc/proc.h"
#include "platform/strfmt/strfmt.h"
#include "platform/text/text.h"
#include "platform/winhost/host.h"
#include "platform/winhost/linux/emulation.h"
#include "platform/winhost/linux/linux_host.h"

namespace winhost::linuxhost {

namespace {

// The value of "/Name:value" among the arguments (name without slash and colon).
std::optional<std::string> option(const std::vector<std::string>& args, const std::string& name) {
  // Matching ignores ASCII case in the name and in the argument, but the value keeps its case, and
  // the first match wins. E.g. "/imagefile:D:\x.wim" gives "D:\x.wim" for "ImageFile".
  std::string prefix = "/" + text::ToLowerASCII(name) + ":";
  for (const auto& a : args) {
    if (text::ToLowerASCII(a).rfind(prefix, 0) == 0) return a.substr(prefix.size());
  }
  return std::nullopt;
}
// True when any whole argument equals "/name" ignoring case, so "/Apply-Image:x" does not count.
bool flag(const std::vector<std::string>& args, const std::string& name) {
  std::string f = "/" + text::ToLowerASCII(name);
  return std::any_of(args.begin(), args.end(), [&](const std::string& a) { return text::ToLowerASCII(a) == f; });
}

// A temporary folder or file name under TMPDIR, removed with the object.
struct TempDir {
  std::string path;
  // mkdtemp fills the XXXXXX in place; on failure path stays empty, which callers check.
  TempDir() {
    const char* dir = std::getenv("TMPDIR");
    std::string tmpl = std::string(dir && *dir ? dir : "/tmp") + "/kr-host-XXXXXX";
    if (::mkdtemp(tmpl.data()) != nullptr) path = tmpl;
  }
  // The folder and everything staged in it are removed with rm -rf when the object leaves scope,
  // on every return path.
  ~TempDir() {
    if (!path.empty()) (void)RunTool("rm", {"-rf", "--", path});
  }
};

// The volume of a drive letter, with the partition and disk behind it when it
// is on a disk (lock held by the caller).
struct VolumeRef {
  std::shared_ptr<Volume> volume;
  Disk* disk = nullptr;
  Partition* part = nullptr;
};
// Disk partitions are searched first; otherwise VolumeAt supplies the volume and disk and part
// stay null, which callers treat as a volume that is not on a disk.
VolumeRef volumeAt(State& s, char letter) {
  VolumeRef r;
  auto [d, p] = s.PartitionAt(letter);
  r.disk = d;
  r.part = p;
  r.volume = p ? p->volume : s.VolumeAt(letter);
  return r;
}

// The file system and path inside it for a host path.
std::pair<FileSystem*, std::string> fsFor(const std::string& hostPath, std::shared_ptr<Volume>* keep) {
  // Letters other than C resolve to an emulated volume, and the path is passed on as given. C: or
  // no letter maps to the local file system, falling back to the unchanged path when LocalPath
  // fails.
  char letter = DriveLetterOf(hostPath);
  if (letter != 0 && letter != 'C') {
    State& s = TheState();
    std::lock_guard<std::mutex> l(s.mu);
    *keep = s.VolumeAt(letter);
    return {keep->get(), hostPath};
  }
  auto local = LocalPath(hostPath);
  return {&LocalFileSystem(), local ? *local : hostPath};
}

std::string joinPath(const std::string& dir, const std::string& name, char sep) {
  // A separator is added only when dir does not end in one: ("\\EFI", "Boot", '\\') gives
  // "\\EFI\\Boot", and ("\\", "x") gives "\\x".
  if (!dir.empty() && (dir.back() == '\\' || dir.back() == '/')) return dir + name;
  return dir + sep + name;
}

errors::Error copyFile(FileSystem& from, const std::string& src, FileSystem& to, const std::string& dst) {
  auto in = from.Open(src);
  if (!in) return in.error();
  auto out = to.Create(dst, 0644);
  if (!out) return out.error();
  // Copies in 1 MiB chunks until a read returns 0.
  std::vector<char> buf(1 << 20);
  while (true) {
    auto n = (*in)->Read(buf.data(), buf.size());
    if (!n) return n.error();
    if (*n == 0) break;
    if (auto err = (*out)->Write(std::string_view(buf.data(), *n))) return err;
  }
  // Close's error is returned, so a failure that surfaces at close still fails the copy.
  return (*out)->Close();
}

// Copies a folder's content (recursively) into `dst`, creating folders as needed.
errors::Error copyTree(FileSystem& from, const std::string& src, char srcSep, FileSystem& to,
                       const std::string& dst, char dstSep) {
  // The destination folder is created first, so an empty source still leaves it in place.
  if (auto err = to.MakeDirAll(dst, 0755)) return err;
  auto names = from.ReadDir(src);
  if (!names) return names.error();
  for (const auto& n : *names) {
    std::string s = joinPath(src, n, srcSep), d = joinPath(dst, n, dstSep);
    auto st = from.Stat(s);
    if (!st) return st.error();
    // Each entry's Stat chooses between recursion and a file copy; the first error stops the walk.
    errors::Error err = st->isDir ? copyTree(from, s, srcSep, to, d, dstSep) : copyFile(from, s, to, d);
    if (err) return err;
  }
  return {};
}

const char* kDismBanner = "\nDeployment Image Servicing and Management tool\nVersion: 10.0.20348.1\n\n";

// The Windows error code doubles as the exit status, e.g. dismError(87, ...) exits with 87.
ToolOutcome dismError(int code, const std::string& text) {
  return {std::string(kDismBanner) + "\nError: " + std::to_string(code) + "\n\n" + text +
              "\n\nThe DISM log file can be found at C:\\Windows\\Logs\\DISM\\dism.log\n",
          code};
}

// wimlib's message for a failure, with the system error behind it when there is one.
std::string wimError(int code) {
  std::string s = wimlib_get_error_string(static_cast<wimlib_error_code>(code));
  // Callers set errno to 0 before each wimlib call, so a nonzero value here came from that call.
  if (errno != 0) s += " (" + strfmt::ErrnoText(errno) + ")";
  return s;
}

ToolOutcome applyImage(const std::vector<std::string>& args) {
  auto image = option(args, "ImageFile");
  auto index = option(args, "Index");
  auto target = option(args, "ApplyDir");
  // All three options are required.
  if (!image || !index || !target) return dismError(87, "The parameter is incorrect.");
  char* end = nullptr;
  long idx = std::strtol(index->c_str(), &end, 10);
  // Index must be whole decimal text of at least 1: "2" passes, while "2a", "" and "0" fail.
  if (end == index->c_str() || *end != '\0' || idx < 1) return dismError(87, "The parameter is incorrect.");

  // The WIM must be a local file for wimlib: copy it out of a mounted volume.
  TempDir work;
  if (work.path.empty()) return dismError(5, "Access is denied.");
  std::shared_ptr<Volume> keep;
  auto [srcFs, srcPath] = fsFor(*image, &keep);
  // Null when no volume holds the image's letter.
  if (srcFs == nullptr) return dismError(3, "The system cannot find the path specified.");
  std::string wimPath = srcPath;
  if (srcFs != &LocalFileSystem()) {
    wimPath = work.path + "/image.wim";
    if (auto err = copyFile(*srcFs, srcPath, LocalFileSystem(), wimPath)) {
      return dismError(IsNotExist(err) ? 2 : 5, IsNotExist(err) ? "The system cannot find the file specified."
                                                                 : err.Message());
    }
  } else if (!LocalFileSystem().Stat(wimPath)) {
    return dismError(2, "The system cannot find the file specified.");
  }
  WIMStruct* wim = nullptr;
  errno = 0;
  int rc = wimlib_open_wim(wimPath.c_str(), 0, &wim);
  if (rc != 0) return dismError(11, "An attempt was made to load a program with an incorrect format.\n" + wimError(rc));
  // Frees the WIM on every return after a successful open.
  struct WimCloser {
    WIMStruct* w;
    ~WimCloser() { wimlib_free(w); }
  } closer{wim};
  wimlib_wim_info info{};
  wimlib_get_wim_info(wim, &info);
  // image_count bounds the index: a WIM holding 2 images rejects /Index:3.
  if (idx > static_cast<long>(info.image_count)) {
    return dismError(87, strfmt::Sprintf("The parameter is incorrect.\n\nThe image file %s holds %d image(s); "
                                         "index %d does not exist.",
                                         *image, static_cast<int64_t>(info.image_count), static_cast<int64_t>(idx)));
  }

  char letter = DriveLetterOf(*target);
  // With no letter or C:, the image is extracted straight into the local directory; ENOSPC maps to
  // 112 and other failures to 1812.
  if (letter == 0 || letter == 'C') {
    auto local = LocalPath(*target);
    errno = 0;
    rc = wimlib_extract_image(wim, static_cast<int>(idx), local ? local->c_str() : target->c_str(), 0);
    if (rc != 0) return dismError(errno == ENOSPC ? 112 : 1812, wimError(rc));
  } else {
    State& s = TheState();
    // The state lock is held through formatting and extraction, so other users of the state wait
    // until the image is applied.
    std::lock_guard<std::mutex> l(s.mu);
    VolumeRef v = volumeAt(s, letter);
    if (!v.volume) return dismError(3, "The system cannot find the path specified.");
    // Only a disk partition formatted NTFS can take an image; an ISO mount or a FAT32 partition is
    // refused.
    if (v.part == nullptr || v.part->fileSystem != "NTFS") {
      return dismError(50, "The request is not supported.\n\nImages can only be applied to an NTFS volume.");
    }
    // wimlib writes into an empty NTFS volume only: what the volume already
    // holds (answer files, scripts) is added to the image in memory, the volume
    // is formatted afresh with its label and geometry, and the merged image is
    // extracted into it, as DISM leaves existing files in place. A volume
    // that holds nothing takes the image as it is.
    auto existing = v.volume->ReadDir("\\");
    // When ReadDir fails, empty is false and nothing is merged, yet the volume is still formatted
    // afresh.
    const bool empty = existing && existing->empty();
    if (existing && !existing->empty()) {
      std::string stage = work.path + "/existing";
      if (auto err = copyTree(*v.volume, "\\", '\\', LocalFileSystem(), stage, '/')) {
        return dismError(5, err.Message());
      }
      wimlib_update_command cmd{};
      cmd.op = WIMLIB_UPDATE_OP_ADD;
      cmd.add.fs_source_path = stage.data();
      cmd.add.wim_target_path = const_cast<char*>(WIMLIB_WIM_ROOT_PATH);
      errno = 0;
      // This adds the staged folder at the image root in memory; the WIM file itself is not
      // rewritten.
      rc = wimlib_update_image(wim, static_cast<int>(idx), &cmd, 1, 0);
      if (rc != 0) return dismError(1812, wimError(rc));
    }
    // The volume is released before formatting, so no open handle sits on the partition.
    if (auto err = v.volume->Release()) return dismError(32, err.Message());
    if (!empty) {
      if (auto err = FormatPartition(*v.disk, *v.part, "NTFS", v.part->label)) return dismError(1812, err.Message());
      (void)v.part->volume->Release();
    }
    errno = 0;
    // WIMLIB_EXTRACT_FLAG_NTFS makes wimlib write into the NTFS volume stored at piecePath rather
    // than into a directory.
    rc = wimlib_extract_image(wim, static_cast<int>(idx), v.part->piecePath.c_str(), WIMLIB_EXTRACT_FLAG_NTFS);
    if (rc != 0) {
      bool full = errno == ENOSPC;
      return dismError(full ? 112 : 1812, full ? "There is not enough space on the disk." : wimError(rc));
    }
  }
  return {std::string(kDismBanner) + "Applying image\n[==========================100.0%==========================]\n"
                                     "The operation completed successfully.\n",
          0};
}

// The name of the document's root element ("" when there is none).
std::string rootElement(const std::string& xml) {
  size_t i = 0;
  // A UTF-8 byte order mark is skipped first.
  if (xml.rfind("\xEF\xBB\xBF", 0) == 0) i = 3;
  // Declarations, comments and other <! constructs are skipped to their end, and the first other
  // tag is the root. E.g. "<?xml version=\"1.0\"?><!-- x --><u:unattend ...>" gives "unattend".
  while (i < xml.size()) {
    i = xml.find('<', i);
    if (i == std::string::npos) return "";
    if (xml.compare(i, 2, "<?") == 0) {
      i = xml.find("?>", i);
    } else if (xml.compare(i, 4, "<!--") == 0) {
      i = xml.find("-->", i);
    } else if (xml.compare(i, 2, "<!") == 0) {
      i = xml.find('>', i);
    } else {
      size_t end = xml.find_first_of(" \t\r\n/>", i + 1);
      std::string name = xml.substr(i + 1, end == std::string::npos ? std::string::npos : end - i - 1);
      size_t colon = name.find(':');
      // The namespace prefix is dropped.
      return colon == std::string::npos ? name : name.substr(colon + 1);
    }
    // An unterminated construct ends the search with "".
    if (i == std::string::npos) return "";
    ++i;
  }
  return "";
}

ToolOutcome applyUnattend(const std::vector<std::string>& args) {
  auto imageDir = option(args, "Image");
  auto answer = option(args, "Apply-Unattend");
  // Both /Image and a non-empty /Apply-Unattend are required.
  if (!imageDir || !answer || answer->empty()) return dismError(87, "The parameter is incorrect.");
  std::shared_ptr<Volume> keepSrc, keepDst;
  auto [srcFs, srcPath] = fsFor(*answer, &keepSrc);
  if (srcFs == nullptr) return dismError(3, "The system cannot find the path specified.");
  std::string xml;
  {
    auto in = srcFs->Open(srcPath);
    if (!in) return dismError(2, "The system cannot find the file specified.");
    // The whole answer file is read into memory in 64 KiB chunks before its root element is
    // checked.
    std::vector<char> buf(1 << 16);
    while (true) {
      auto n = (*in)->Read(buf.data(), buf.size());
      if (!n) return dismError(5, n.error().Message());
      if (*n == 0) break;
      xml.append(buf.data(), *n);
    }
  }
  if (rootElement(xml) != "unattend") {
    return dismError(1, "An error occurred while processing the answer file: " + *answer +
                            " is not an unattended answer file (its root element must be <unattend>).");
  }
  std::string root = *imageDir;
  auto [dstFs, dstRoot] = fsFor(root, &keepDst);
  if (dstFs == nullptr) return dismError(3, "The system cannot find the path specified.");
  // The separator follows the destination: '/' locally and '\\' on an emulated volume.
  char sep = dstFs == &LocalFileSystem() ? '/' : '\\';
  // The image folder must hold a Windows folder.
  auto win = dstFs->Stat(joinPath(dstRoot, "Windows", sep));
  if (!win || !win->isDir) {
    return dismError(87, "The parameter is incorrect.\n\nNo Windows image was found at " + *imageDir + ".");
  }
  std::string panther = joinPath(joinPath(dstRoot, "Windows", sep), "Panther", sep);
  std::string dest = joinPath(panther, "unattend.xml", sep);
  bool same = srcFs == dstFs && (dstFs == &LocalFileSystem() ? srcPath == dest
                                                              : text::ToLowerASCII(VolumePath(srcPath)) == text::ToLowerASCII(VolumePath(dest)));
  if (!same) {
    if (auto err = dstFs->MakeDirAll(panther, 0755)) return dismError(5, err.Message());
    auto out = dstFs->Create(dest, 0644);
    if (!out) return dismError(5, out.error().Message());
    // Both Write and Close run. The write's error, if any, is reported ahead of the close's, and
    // ENOSPC becomes 112.
    errors::Error err = (*out)->Write(xml);
    errors::Error cerr = (*out)->Close();
    if (err || cerr) {
      const auto& e = err ? err : cerr;
      bool full = FileErrnoOf(e) == ENOSPC;
      return dismError(full ? 112 : 5, full ? "There is not enough space on the disk." : e.Message());
    }
  }
  return {std::string(kDismBanner) + "Image Version: 10.0.20348.1\n\nApplying the unattend file.\n"
                                     "The operation completed successfully.\n",
          0};
}

}  // namespace

ToolOutcome RunDism(const std::vector<std::string>& args) {
  // /Apply-Image is checked first, so it wins when both are given.
  if (flag(args, "Apply-Image")) return applyImage(args);
  if (option(args, "Apply-Unattend")) return applyUnattend(args);
  return dismError(87, "The parameter is incorrect.\n\nThis host's DISM supports /Apply-Image and /Apply-Unattend.");
}

ToolOutcome RunFormat(const std::vector<std::string>& args) {
  // The drive argument must name a letter and be at most 3 characters, e.g. "E:" or "E:\".
  if (args.empty() || DriveLetterOf(args[0]) == 0 || args[0].size() > 3) {
    return {"Required parameter missing -\n", 1};
  }
  char letter = DriveLetterOf(args[0]);
  auto fs = option(args, "FS");
  std::string label = option(args, "V").value_or("");
  if (!fs || (text::ToLowerASCII(*fs) != "fat32" && text::ToLowerASCII(*fs) != "ntfs")) {
    return {"Invalid parameter - " + (fs ? "/FS:" + *fs : std::string("/FS")) + "\n", 1};
  }
  State& s = TheState();
  std::lock_guard<std::mutex> l(s.mu);
  VolumeRef v = volumeAt(s, letter);
  // A letter whose volume is not on a disk, such as an ISO mount, is reported read-only; no volume
  // at all means no such drive.
  if (v.part == nullptr) {
    if (v.volume) return {"Cannot format a read-only drive.\n", 4};
    return {"The system cannot find the drive specified.\n", 4};
  }
  // The name is normalized to uppercase for the partition record; "RAW" names a partition without
  // a file system in the message.
  std::string fsName = text::ToLowerASCII(*fs) == "fat32" ? "FAT32" : "NTFS";
  std::string before = v.part->fileSystem.empty() ? "RAW" : v.part->fileSystem;
  if (auto err = FormatPartition(*v.disk, *v.part, fsName, label)) {
    return {"The type of the file system is " + before + ".\nThe new file system is " + fsName + ".\n" +
                err.Message() + "\nFormat failed.\n",
            4};
  }
  // The size is printed in whole MiB, e.g. a 300 MiB partition prints "QuickFormatting 300 MB".
  return {strfmt::Sprintf("The type of the file system is %s.\nThe new file system is %s.\nQuickFormatting %d MB\n"
                          "Format complete.\n",
                          before, fsName, static_cast<int64_t>(v.part->size / kMiB)),
          0};
}

ToolOutcome RunBcdboot(const std::vector<std::string>& args) {
  const std::string usage = "Invalid command line switch.\n";
  // The first argument is the Windows folder and must not be a switch.
  if (args.empty() || args[0].empty() || args[0][0] == '/') return {usage, 87};
  std::string source = args[0];
  std::string system, firmware = "UEFI", locale = "en-US";
  for (size_t i = 1; i < args.size(); ++i) {
    std::string a = text::ToLowerASCII(args[i]);
    // /s, /f and /l each take the next argument as their value, e.g. "bcdboot E:\Windows /s S: /f
    // UEFI". Any other argument, or a switch with no value, is a usage error.
    if ((a == "/s" || a == "/f" || a == "/l") && i + 1 < args.size()) {
      (a == "/s" ? system : a == "/f" ? firmware : locale) = args[++i];
    } else {
      return {usage, 87};
    }
  }
  if (text::ToLowerASCII(firmware) != "uefi") {
    return {"BIOS boot files are not supported on this host: only /f UEFI.\n", 87};
  }
  const std::string copyFailure = "Failure when attempting to copy boot files.\n";
  // Volumes and GUIDs are captured under the lock, and copying happens after it is released, with
  // the shared pointers keeping the volumes open.
  char winLetter = DriveLetterOf(source), sysLetter = DriveLetterOf(system);
  std::shared_ptr<Volume> winVol, espVol;
  BcdTarget winTarget, espTarget;
  {
    State& s = TheState();
    std::lock_guard<std::mutex> l(s.mu);
    VolumeRef w = volumeAt(s, winLetter), e = volumeAt(s, sysLetter);
    // The Windows side is checked before /s is required, so a bad source reports a copy failure
    // even when /s is missing.
    if (w.part == nullptr || w.part->fileSystem != "NTFS") return {copyFailure, 1};
    if (system.empty()) return {usage, 87};
    if (e.part == nullptr || e.part->fileSystem != "FAT32") {
      return {"BFSVC Error: The system partition " + system + " is not a FAT32 volume.\n" + copyFailure, 1};
    }
    winVol = w.volume;
    espVol = e.volume;
    winTarget = {w.disk->guid, w.part->guid};
    espTarget = {e.disk->guid, e.part->guid};
  }
  std::string winDir = VolumePath(source);
  // Boot files come from <Windows>\Boot\EFI on the Windows volume.
  std::string bootEfi = winDir + "\\Boot\\EFI";
  auto mgr = winVol->Stat(bootEfi + "\\bootmgfw.efi");
  if (!mgr || mgr->isDir) {
    return {"BFSVC Error: Failed to find the boot manager " + source + "\\Boot\\EFI\\bootmgfw.efi.\n" + copyFailure, 1};
  }
  auto fail = [&](const errors::Error& err) {
    return ToolOutcome{"BFSVC Error: " + err.Message() + "\n" + copyFailure, 1};
  };
  // The EFI boot folder goes to \EFI\Microsoft\Boot on the system partition; the fonts go too, but
  // only when their folder exists.
  if (auto err = copyTree(*winVol, bootEfi, '\\', *espVol, "\\EFI\\Microsoft\\Boot", '\\')) return fail(err);
  if (auto fonts = winVol->Stat(winDir + "\\Boot\\Fonts"); fonts && fonts->isDir) {
    if (auto err = copyTree(*winVol, winDir + "\\Boot\\Fonts", '\\', *espVol, "\\EFI\\Microsoft\\Boot\\Fonts", '\\')) {
      return fail(err);
    }
  }
  if (auto err = espVol->MakeDirAll("\\EFI\\Boot", 0755)) return fail(err);
  // bootmgfw.efi is also copied as the fallback loader \EFI\Boot\bootx64.efi.
  if (auto err = copyFile(*winVol, bootEfi + "\\bootmgfw.efi", *espVol, "\\EFI\\Boot\\bootx64.efi")) return fail(err);

  TempDir work;
  if (work.path.empty()) return fail(FileError("mkdir", "temporary folder", errno));
  // templ stays empty when there is no BCD-Template, and WriteBcdStore then receives that empty
  // path.
  std::string templ;
  std::string templSrc = winDir + "\\System32\\config\\BCD-Template";
  if (auto st = winVol->Stat(templSrc); st && !st->isDir) {
    templ = work.path + "/BCD-Template";
    if (auto err = copyFile(*winVol, templSrc, LocalFileSystem(), templ)) return fail(err);
  }
  std::string bcd = work.path + "/BCD";
  // The store is built in the local work folder, then copied to the system partition.
  if (auto err = WriteBcdStore(bcd, templ, espTarget, winTarget, locale)) return fail(err);
  if (auto err = copyFile(LocalFileSystem(), bcd, *espVol, "\\EFI\\Microsoft\\Boot\\BCD")) return fail(err);
  return {"Boot files successfully created.\n", 0};
}

ToolResult Tools::Run(const std::string& program, const std::vector<std::string>& args, ToolStreams streams) {
  // Takes the program's base name after the last slash or backslash, lowercased, e.g.
  // "X:\Windows\System32\Dism.EXE" gives "dism.exe".
  std::string base = program.substr(program.find_last_of("\\/") == std::string::npos
                                        ? 0
                                        : program.find_last_of("\\/") + 1);
  std::string name = text::ToLowerASCII(base);
  nlohmann::ordered_json ev{{"op", "tool"}, {"program", program}, {"args", args}};
  ToolResult res;
  // Traces the exit code of a tool run here. The output is returned when captured, printed when
  // attached and dropped when discarded, and a nonzero exit becomes an "exit status N" error.
  auto finish = [&](const ToolOutcome& o) {
    ev["exitCode"] = o.exitCode;
    Trace(ev);
    if (streams == ToolStreams::Captured) res.output = o.output;
    if (streams == ToolStreams::Attached) std::cout << o.output << std::flush;
    if (o.exitCode != 0) res.err = errors::New("exit status " + std::to_string(o.exitCode));
    return res;
  };
  // These tools run in this process and match with or without their extension.
  if (name == "dism.exe" || name == "dism") return finish(RunDism(args));
  if (name == "format.com" || name == "format") return finish(RunFormat(args));
  if (name == "bcdboot.exe" || name == "bcdboot") return finish(RunBcdboot(args));

  proc::Command cmd;
  // qemu-img.exe runs the local qemu-img; every other program runs by the path given.
  cmd.path = name == "qemu-img.exe" ? std::string("qemu-img") : program;
  cmd.args = args;
  switch (streams) {
    case ToolStreams::Captured:
      cmd.stdoutMode = proc::Stream::Capture;
      // Captured mode merges stderr into the captured stdout.
      cmd.stderrMode = proc::Stream::ToStdout;
      break;
    case ToolStreams::Attached:
      cmd.stdoutMode = proc::Stream::Inherit;
      cmd.stderrMode = proc::Stream::Inherit;
      break;
    case ToolStreams::Discarded:
      cmd.stdoutMode = proc::Stream::Discard;
      cmd.stderrMode = proc::Stream::Discard;
      break;
  }
  auto r = proc::Run(cmd);
  // A process that could not run traces its error and no exit code.
  if (!r) {
    ev["error"] = r.error().Message();
    Trace(ev);
    res.err = r.error();
    return res;
  }
  ev["exitCode"] = r->exitCode;
  Trace(ev);
  res.output = r->out;
  // A nonzero exit keeps the output and adds an error carrying the status text.
  if (!r->Success()) res.err = errors::New(r->StatusText());
  return res;
}

}  // namespace winhost::linuxhost
