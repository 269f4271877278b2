#include "baker/bakery/wmi/disk/storage.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "baker/toolrun/toolrun.h"
#include "platform/cli/flags.h"
#include "platform/clock/clock.h"
#include "platform/slog/slog.h"
#include "platform/strfmt/strfmt.h"
#include "platform/text/text.h"
#include "platform/winhost/backend.h"
#include "platform/winhost/host.h"

namespace disk {

namespace {

constexpr const char* kStorageNamespace = "root\\Microsoft\\Windows\\Storage";
constexpr const char* kLocalHost = "localhost";
constexpr int kISOStorageType = 1;
constexpr int64_t kGiB = 1073741824;
constexpr const char* kPhysicalDrivePrefix = "\\\\.\\PhysicalDrive";

// Reads a property as the kind the caller expects; a failed read or a value
// of another kind gives the kind's zero value.
template <typename T>
T getProperty(winhost::WmiInstance& instance, const std::string& name) {
  auto v = instance.GetProperty(name);
  if (!v) return T{};
  if (const T* t = std::get_if<T>(&*v)) return *t;
  return T{};
}

std::string letterOf(int16_t code) { return std::string(1, static_cast<char>(code)); }

// Go's filepath.Clean for a Windows path: one separator between elements,
// "." dropped, ".." resolved, no trailing separator.
std::string cleanPath(const std::string& p) {
  if (p.empty()) return ".";
  std::string volume;
  size_t i = 0;
  if (p.size() >= 2 && p[1] == ':') {
    volume = p.substr(0, 2);
    i = 2;
  }
  bool rooted = i < p.size() && (p[i] == '\\' || p[i] == '/');
  std::vector<std::string> parts;
  std::string cur;
  auto flush = [&] {
    if (cur == "..") {
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back("..");
    } else if (!cur.empty() && cur != ".") {
      parts.push_back(cur);
    }
    cur.clear();
  };
  for (; i < p.size(); ++i) {
    if (p[i] == '\\' || p[i] == '/') flush();
    else cur += p[i];
  }
  flush();
  std::string out = volume + (rooted ? "\\" : "");
  for (size_t k = 0; k < parts.size(); ++k) out += (k ? "\\" : "") + parts[k];
  if (out.empty() || out == volume) out += ".";
  return out;
}

}  // namespace

Result<std::shared_ptr<winhost::WmiSession>> NewWMISession(const std::string& ns) {
  std::string n = ns.empty() ? kDefaultStorageNamespace : ns;
  auto mgr = winhost::DefaultHost().NewWmiSessionManager();
  if (!mgr) return strfmt::Errorf("failed to get local WMI session for namespace %s: %w", n, mgr.error());
  struct ReleaseManager {
    winhost::WmiSessionManager* m;
    ~ReleaseManager() { m->Release(); }
  } release{mgr->get()};
  auto session = (*mgr)->GetLocalSession(n);
  if (!session) return strfmt::Errorf("failed to get local WMI session for namespace %s: %w", n, session.error());
  auto connected = (*session)->Connect();
  if (!connected) return strfmt::Errorf("failed to connect to WMI: %w", connected.error());
  if (!*connected) return strfmt::Errorf("failed to connect to WMI: %w", errors::New("session not connected"));
  return std::shared_ptr<winhost::WmiSession>(std::move(*session));
}

// ---- disk manager ----

DiskManager::DiskManager(std::shared_ptr<winhost::WmiSession> session, int diskNumber)
    : namespace_(kStorageNamespace), hostname_(kLocalHost), session_(std::move(session)), diskNumber_(diskNumber) {}

Result<std::unique_ptr<DiskManager>> NewDiskManager(const std::string& ns, int diskNumber) {
  auto session = NewWMISession(ns);
  if (!session) return strfmt::Errorf("failed to create WMI session: %v", session.error());
  return std::make_unique<DiskManager>(*session, diskNumber);
}

Result<DiskManager::ResolvedDisk> DiskManager::resolveDisk() {
  auto found = session_->Query(strfmt::Sprintf("SELECT * FROM MSFT_Disk WHERE Number = '%d'", diskNumber_));
  if (!found) return strfmt::Errorf("failed to query disk: %w", found.error());
  if (found->empty()) return errors::New(strfmt::Sprintf("failed to find disk with number %d", diskNumber_));
  return ResolvedDisk{std::move(found->front())};
}

errors::Error DiskManager::InitializeDisk() {
  auto disk = resolveDisk();
  if (!disk) return strfmt::Errorf("failed to get disk instance: %w", disk.error());
  auto online = disk->instance->Invoke("Online", {});
  if (!online) return strfmt::Errorf("failed to bring disk online: %w", online.error());
  if (*online != 0) {
    return strfmt::Errorf("failed to bring disk online: %w",
                          errors::New(strfmt::Sprintf("return value %d", *online)));
  }
  auto rv = disk->instance->Invoke("Initialize", {winhost::Variant(int32_t{2})});  // GPT
  if (!rv) return strfmt::Errorf("unable to initialize disk with return value %d: %w", 0, rv.error());
  slog::Info("disk initialized successfully", slog::Int("diskNumber", diskNumber_));
  return {};
}

Result<std::string> DiskManager::CreatePartition(std::optional<uint64_t> size, bool useMaximumSize,
                                                 bool assignDriveLetter, const std::string& gptType) {
  auto disk = resolveDisk();
  if (!disk) return strfmt::Errorf("failed to get disk instance: %w", disk.error());
  using winhost::Variant;
  // Size, UseMaximumSize, Offset, Alignment, DriveLetter, AssignDriveLetter,
  // MbrType, GptType, IsHidden, IsActive.
  std::vector<Variant> args{size ? Variant(*size) : Variant(), Variant(useMaximumSize), Variant(), Variant(),
                            Variant(),  Variant(assignDriveLetter), Variant(), Variant(gptType), Variant(false),
                            Variant(false)};
  auto rv = disk->instance->Invoke("CreatePartition", args);
  disk->instance->Release();
  if (!rv) {
    if (gptType == kGPTTypeEFISystem) {
      return strfmt::Errorf("create EFI partition failed with return %d: %v", 0, rv.error());
    }
    return rv.error();
  }
  auto part = resolvePartition(gptType);
  if (!part) return strfmt::Errorf("failed to get partition: %w", part.error());
  return letterOf(getProperty<int16_t>(**part, "DriveLetter"));
}

Result<winhost::WmiInstancePtr> DiskManager::resolvePartition(const std::string& gptType) {
  auto found = session_->Query(strfmt::Sprintf("SELECT * FROM MSFT_Partition WHERE DiskNumber = '%d'", diskNumber_));
  if (!found) return strfmt::Errorf("failed to query disk: %w", found.error());
  for (auto& p : *found) {
    if (p->Refresh()) continue;
    if (getProperty<std::string>(*p, "GptType") == gptType) return std::move(p);
  }
  return errors::New(strfmt::Sprintf("failed to find partition with GPT type %s", gptType));
}

Result<winhost::WmiInstancePtr> DiskManager::resolveVolume(const std::string& driveLetter) {
  auto found = session_->Query(strfmt::Sprintf("SELECT * FROM MSFT_Volume WHERE DriveLetter = '%s'", driveLetter));
  if (!found || found->empty()) {
    return errors::New(strfmt::Sprintf("failed to find volume with drive letter %s", driveLetter));
  }
  return std::move(found->front());
}

errors::Error DiskManager::CreateEFISystemPartition() {
  auto letter = CreatePartition(uint64_t{209715200}, false, true, kGPTTypeEFISystem);
  if (!letter) return strfmt::Errorf("failed to create EFI system partition: %w", letter.error());
  DriveLetters.SystemDriveLetter = *letter;
  return formatVolume(*letter, "FAT32", "");
}

errors::Error DiskManager::CreateMSRPartition() {
  auto letter = CreatePartition(uint64_t{134217728}, false, false, kGPTTypeMicrosoftReserved);
  if (!letter) return letter.error();
  return {};
}

errors::Error DiskManager::CreateWindowsPartition() {
  auto letter = CreatePartition(std::nullopt, true, true, kGPTTypeBasicData);
  if (!letter) return letter.error();
  DriveLetters.WindowsDriveLetter = *letter;
  return formatVolume(*letter, "NTFS", "Windows");
}

errors::Error DiskManager::formatVolume(const std::string& driveLetter, const std::string& fileSystem,
                                        const std::string& label) {
  slog::Info("formatting volume", slog::String("drive", driveLetter), slog::String("filesystem", fileSystem));
  if (fileSystem == "FAT32") return formatVolumeFAT32(driveLetter, label);
  auto volume = resolveVolume(driveLetter);
  if (!volume) return strfmt::Errorf("failed to get volume: %v", volume.error());
  using winhost::Variant;
  // FileSystem, FileSystemLabel, AllocationUnitSize, Full, Force, Compress,
  // ShortFileNameSupport, SetIntegrityStreams, UseLargeFRS,
  // DisableHeatGathering, IsDAX, RunAsJob.
  std::vector<Variant> args{Variant(fileSystem), Variant(label), Variant(), Variant(false), Variant(false),
                            Variant(false),      Variant(false), Variant(), Variant(),      Variant(false),
                            Variant(),           Variant(false)};
  auto rv = (*volume)->Invoke("Format", args);
  (*volume)->Release();
  if (!rv) return strfmt::Errorf("failed to format volume with return %d: %v", 0, rv.error());
  return {};
}

errors::Error DiskManager::formatVolumeFAT32(const std::string& driveLetter, const std::string& label) {
  slog::Info("formatting volume as FAT32", slog::String("drive", driveLetter));
  std::vector<std::string> args{driveLetter + ":", "/FS:FAT32", "/Q", "/Y"};
  if (!label.empty()) args.push_back(strfmt::Sprintf("/V:%s", label));
  return toolrun::RunFormatCommand(args);
}

// ---- ISO manager ----

ISOManager::ISOManager(std::string isoPath, std::string ns, std::shared_ptr<winhost::WmiSession> session)
    : namespace_(std::move(ns)), hostname_(kLocalHost), isoPath_(std::move(isoPath)), session_(std::move(session)) {}

Result<std::unique_ptr<ISOManager>> NewISOManager(const std::string& isoPath, const std::string& ns) {
  std::string n = ns.empty() ? kDefaultStorageNamespace : ns;
  auto session = NewWMISession(n);
  if (!session) return strfmt::Errorf("failed to create WMI session: %v", session.error());
  return std::make_unique<ISOManager>(isoPath, n, *session);
}

namespace {
// The path as a WQL string wants it: backslashes doubled.
std::string doubledBackslashes(const std::string& p) { return text::ReplaceAll(p, "\\", "\\\\"); }
}  // namespace

std::string ISOObjectPath(const std::string& isoPath) {
  return strfmt::Sprintf("MSFT_DiskImage.ImagePath=\"%s\",StorageType=%d", doubledBackslashes(isoPath),
                         kISOStorageType);
}

Result<winhost::WmiInstancePtr> ISOManager::getDiskInstance(const std::string& isoPath) {
  auto inst = session_->GetObject(hostname_, namespace_, ISOObjectPath(isoPath));
  if (!inst) return strfmt::Errorf("failed to get MSFT_DiskImage class: %v", inst.error());
  return std::move(*inst);
}

errors::Error ISOManager::invokeWmiMethod(winhost::WmiInstance& instance, const std::string& method) {
  auto rv = instance.Invoke(method, {});
  if (!rv) return strfmt::Errorf("failed to invoke %s method: %v", method, rv.error());
  if (*rv != 0) {
    return errors::New(strfmt::Sprintf("error executing %s operation: %d", text::ToLowerASCII(method), *rv));
  }
  return {};
}

Result<std::string> ISOManager::buildVolumeAssociationQuery() {
  if (isoPath_.empty()) return errors::New("ISO path cannot be empty");
  return strfmt::Sprintf(
      "ASSOCIATORS OF {MSFT_DiskImage.ImagePath=\"%s\",StorageType=%d} WHERE AssocClass = MSFT_DiskImageToVolume "
      "ResultClass = MSFT_Volume",
      doubledBackslashes(isoPath_), kISOStorageType);
}

Result<std::string> ISOManager::getISODriveLetter() {
  auto image = getDiskInstance(isoPath_);
  if (!image) return strfmt::Errorf("failed to get disk instance: %w", image.error());
  auto query = buildVolumeAssociationQuery();
  if (!query) return strfmt::Errorf("failed to build volume association query: %w", query.error());
  auto volumes = session_->RawQuery(hostname_, namespace_, *query);
  if (!volumes) return strfmt::Errorf("failed to get volume instances: %w", volumes.error());
  if (volumes->empty()) return errors::New(strfmt::Sprintf("no volumes associated with ISO file: %s", isoPath_));
  return letterOf(getProperty<int16_t>(*volumes->front(), "DriveLetter"));
}

Result<std::string> ISOManager::MountISO() {
  slog::Info("mounting ISO", slog::String("path", isoPath_));
  auto image = getDiskInstance(isoPath_);
  if (!image) return strfmt::Errorf("failed to get MSFT_DiskImage class: %v", image.error());
  if (auto err = invokeWmiMethod(**image, "Mount")) return err;
  auto letter = getISODriveLetter();
  if (!letter) {
    // The caller only takes charge of the image once it has its letter: do not
    // leave it mounted behind a failed lookup.
    if (auto derr = invokeWmiMethod(**image, "Dismount")) {
      slog::Error("failed to unmount ISO", slog::Err("error", derr));
    }
  }
  return letter;
}

errors::Error ISOManager::UnmountISO() {
  slog::Info("dismounting ISO", slog::String("path", isoPath_));
  auto image = getDiskInstance(isoPath_);
  if (!image) return strfmt::Errorf("failed to get MSFT_DiskImage class: %v", image.error());
  return invokeWmiMethod(**image, "Dismount");
}

// ---- VHDX ----

VHDXDisk NewVHDXManager(const std::string& path, int64_t sizeGiB) { return VHDXDisk(path, sizeGiB); }

errors::Error VHDXDisk::CreateVHDX() {
  slog::Info("creating a new VHDX disk", slog::String("path", DiskPath), slog::Int("size(Gi)", DiskSize));
  auto& api = winhost::DefaultHost().VirtualDisks();
  auto h = api.CreateVirtualDisk(DiskPath, static_cast<uint64_t>(DiskSize * kGiB));
  if (!h) return strfmt::Errorf("failed to create virtual disk: %w", h.error());
  return api.CloseHandle(*h);
}

Result<winhost::VirtualDiskHandle> VHDXDisk::openVHDXHandle() {
  auto h = winhost::DefaultHost().VirtualDisks().OpenVirtualDisk(cleanPath(DiskPath));
  if (!h) return strfmt::Errorf("failed to open virtual disk: %w", h.error());
  return *h;
}

namespace {
struct CloseHandle {
  winhost::VirtualDiskHandle h;
  ~CloseHandle() { (void)winhost::DefaultHost().VirtualDisks().CloseHandle(h); }
};
}  // namespace

std::pair<int, errors::Error> VHDXDisk::AttachVHDX() {
  slog::Info("attaching VHDX disk", slog::String("path", DiskPath));
  auto h = openVHDXHandle();
  if (!h) return {-1, strfmt::Errorf("error opening VHDX: %v", h.error())};
  CloseHandle closer{*h};
  if (auto err = winhost::DefaultHost().VirtualDisks().AttachVirtualDisk(*h, winhost::kAttachPermanentLifetime)) {
    return {-1, strfmt::Errorf("failed to attach virtual disk: %v",
                               strfmt::Errorf("failed to attach virtual disk: %w", err))};
  }
  Attached = true;
  return extractDiskNumberFromPath(*h);
}

namespace {

// The one-value channel between the poll task and its caller, and the
// cancellation the caller signals when it stops waiting.
struct PathChannel {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> path;
  bool done = false;       // the task has ended
  bool cancelled = false;  // the caller stopped waiting
};

// Asks for the physical path at once and then on every 500 ms tick until a
// call gives a non-empty path or the deadline passes.
void retrievePhysicalPath(clk::Clock& clock, clk::Time deadline, winhost::VirtualDiskHandle h, PathChannel& ch) {
  auto& api = winhost::DefaultHost().VirtualDisks();
  clk::Ticker ticker(clock, std::chrono::milliseconds(500));
  while (true) {
    auto path = api.GetVirtualDiskPhysicalPath(h);
    if (path && !path->empty()) {
      std::lock_guard<std::mutex> l(ch.mu);
      ch.path = *path;
      break;
    }
    {
      std::lock_guard<std::mutex> l(ch.mu);
      if (ch.cancelled) break;
    }
    if (!ticker.WaitUntil(deadline)) break;
  }
  std::lock_guard<std::mutex> l(ch.mu);
  ch.done = true;
  ch.cv.notify_all();
}

}  // namespace

std::pair<int, errors::Error> VHDXDisk::extractDiskNumberFromPath(winhost::VirtualDiskHandle h) {
  clk::Clock& clock = winhost::HostClock();
  clk::Time deadline = clock.Now() + std::chrono::seconds(20);
  PathChannel ch;
  std::thread task(retrievePhysicalPath, std::ref(clock), deadline, h, std::ref(ch));
  std::optional<std::string> path;
  {
    std::unique_lock<std::mutex> l(ch.mu);
    ch.cv.wait(l, [&] { return ch.done; });
    path = ch.path;
    ch.cancelled = true;
  }
  task.join();
  if (!path) return {-1, errors::New("context deadline exceeded")};
  return parseDiskNumber(*path);
}

std::pair<int, errors::Error> parseDiskNumber(const std::string& path) {
  std::string prefix = kPhysicalDrivePrefix;
  if (path.rfind(prefix, 0) != 0) return {-1, errors::New(strfmt::Sprintf("invalid physical path format: %s", path))};
  std::string rest = path.substr(prefix.size());
  auto n = text::ParseInt(rest, 0);
  if (!n) {
    // strconv.Atoi's text: the same reason, under Atoi's name.
    const std::string& msg = n.error().Message();
    std::string reason = msg.substr(msg.rfind(": ") + 2);
    return {0, errors::New(strfmt::Sprintf("strconv.Atoi: parsing %q: %s", rest, reason))};
  }
  return {static_cast<int>(*n), {}};
}

errors::Error VHDXDisk::DetachVHDX() {
  slog::Info("detaching VHDX disk", slog::String("path", DiskPath));
  auto h = openVHDXHandle();
  if (!h) return strfmt::Errorf("error opening VHDX: %v", h.error());
  CloseHandle closer{*h};
  if (auto err = winhost::DefaultHost().VirtualDisks().DetachVirtualDisk(*h)) {
    return strfmt::Errorf("failed to detach virtual disk: %w", err);
  }
  Attached = false;
  return {};
}

errors::Error ConfigureBCDBoot(const std::string& windowsDriveLetter, const std::string& systemDriveLetter) {
  slog::Info("configuring BCD boot for UEFI...", slog::String("windowsDrive", windowsDriveLetter),
             slog::String("systemDrive", systemDriveLetter));
  return toolrun::RunBCDBootCommand(
      {strfmt::Sprintf("%s:\\windows", windowsDriveLetter), "/s", strfmt::Sprintf("%s:", systemDriveLetter), "/f",
       "UEFI"});
}

}  // namespace disk
