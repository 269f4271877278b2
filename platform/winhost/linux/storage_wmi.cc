// The storage management classes of root\Microsoft\Windows\Storage over the
// emulated disks: MSFT_Disk, MSFT_Partition, MSFT_Volume, MSFT_DiskImage and
// the association MSFT_DiskImageToVolume, with real effects.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <map>

#include "platform/strfmt/strfmt.h"
#include "platform/text/text.h"
#include "platform/winhost/host.h"
#include "platform/winhost/linux/emulation.h"
#include "platform/winhost/linux/linux_host.h"

namespace winhost::linuxhost {

namespace {

// WBEM status codes.
constexpr uint32_t kWbemNotFound = 0x80041002;
constexpr uint32_t kWbemInvalidParameter = 0x80041008;
constexpr uint32_t kWbemInvalidClass = 0x80041010;
constexpr uint32_t kWbemInvalidNamespace = 0x8004100E;
constexpr uint32_t kWbemInvalidQuery = 0x80041017;
constexpr uint32_t kWbemInvalidMethod = 0x8004102E;
constexpr uint32_t kWbemInvalidObjectPath = 0x8004103A;

// Storage method return values (the MSFT_* methods' documented codes).
constexpr int32_t kSuccess = 0;
constexpr int32_t kNotSupported = 1;
constexpr int32_t kFailed = 4;
constexpr int32_t kInvalidParameter = 5;
constexpr int32_t kAlreadyInitialized = 41001;

// Wraps a message together with its WBEM status as a SystemCode detail, so callers can read the
// numeric code back from the returned error.
errors::Error wbem(uint32_t code, const std::string& text) {
  return errors::WithDetail(text, std::make_shared<SystemCode>(code));
}

// Strips spaces, tabs, CR and LF at both ends; a string made only of those yields "".
std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

// Sessions serve only this namespace, compared ignoring ASCII case.
bool storageNamespace(const std::string& ns) { return text::EqualFoldASCII(ns, "root\\Microsoft\\Windows\\Storage"); }

using Props = std::map<std::string, Variant>;
using Keys = std::map<std::string, std::string>;  // key property -> its text

// Gives the text a WHERE value is compared against. Bools become "TRUE"/"FALSE", so "IsOffline =
// true" matches without regard to case. Integers become decimal, and any other alternative yields
// "".
std::string variantText(const Variant& v) {
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  if (auto* b = std::get_if<bool>(&v)) return *b ? "TRUE" : "FALSE";
  if (auto* i = std::get_if<int16_t>(&v)) return std::to_string(*i);
  if (auto* i = std::get_if<int32_t>(&v)) return std::to_string(*i);
  if (auto* i = std::get_if<uint64_t>(&v)) return std::to_string(*i);
  return "";
}

// Gives the JSON form of an argument for the trace; an alternative not listed here becomes null.
nlohmann::ordered_json variantJson(const Variant& v) {
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  if (auto* b = std::get_if<bool>(&v)) return *b;
  if (auto* i = std::get_if<int16_t>(&v)) return *i;
  if (auto* i = std::get_if<int32_t>(&v)) return *i;
  if (auto* i = std::get_if<uint64_t>(&v)) return *i;
  return nullptr;
}

// Braces and uppercases a GUID, e.g. "ab-12" becomes "{AB-12}".
std::string braced(const std::string& guid) {
  return text::ToUpperASCII("{" + guid + "}");
}

// The properties of one object as the state holds it now (lock held); false
// when the object no longer exists.
bool snapshot(State& s, const std::string& cls, const Keys& keys, Props* out) {
  Props p;
  if (cls == "MSFT_Disk") {
    // keys.at throws std::out_of_range when the key is absent, and getObject turns that into an
    // invalid object path. std::atoi yields 0 for non-numeric text, so such a key looks up disk 0.
    auto it = s.disks.find(std::atoi(keys.at("Number").c_str()));
    if (it == s.disks.end()) return false;
    const Disk& d = it->second;
    p["Number"] = static_cast<int32_t>(d.number);
    // PartitionStyle is 2 for a GPT disk and 0 otherwise, and a Guid value is given only for GPT.
    p["PartitionStyle"] = static_cast<int32_t>(d.gpt ? 2 : 0);
    p["IsOffline"] = !d.online;
    p["Size"] = d.size;
    p["Guid"] = d.gpt ? Variant(braced(d.guid)) : Variant();
    p["Location"] = d.vhdxPath;
    p["Path"] = "\\\\?\\PhysicalDrive" + std::to_string(d.number);
    p["NumberOfPartitions"] = static_cast<int32_t>(d.partitions.size());
  } else if (cls == "MSFT_Partition") {
    auto it = s.disks.find(std::atoi(keys.at("DiskNumber").c_str()));
    if (it == s.disks.end()) return false;
    int number = std::atoi(keys.at("PartitionNumber").c_str());
    const Partition* part = nullptr;
    // Partition numbers are matched by scanning the disk's list; with no match the partition
    // counts as gone.
    for (const auto& q : it->second.partitions) {
      if (q.number == number) part = &q;
    }
    if (part == nullptr) return false;
    p["DiskNumber"] = static_cast<int32_t>(it->first);
    p["PartitionNumber"] = static_cast<int32_t>(part->number);
    p["DriveLetter"] = static_cast<int16_t>(part->letter);
    p["GptType"] = part->gptType;
    // Unlike the disk GUID, the partition GUID is braced but keeps the case it is stored in.
    p["Guid"] = "{" + part->guid + "}";
    p["Offset"] = part->offset;
    p["Size"] = part->size;
  } else if (cls == "MSFT_Volume") {
    // Only the first character of the DriveLetter key counts; an empty key becomes letter 0, which
    // no partition or mount matches here.
    char letter = keys.at("DriveLetter").empty() ? 0 : keys.at("DriveLetter")[0];
    // Disk partitions are searched before mounted ISO images, so a partition wins if both carried
    // the same letter.
    auto [disk, part] = s.PartitionAt(letter);
    if (part != nullptr) {
      p["FileSystem"] = part->fileSystem;
      p["FileSystemLabel"] = part->label;
      p["Size"] = part->size;
      p["DriveType"] = static_cast<int32_t>(3);  // fixed
      if (part->volume) {
        // SizeRemaining appears only while the partition has an open volume that can report its
        // free space, so it is absent from some snapshots.
        if (auto free = part->volume->FreeBytes()) p["SizeRemaining"] = *free;
      }
    } else {
      const IsoMount* iso = nullptr;
      for (const auto& [k, m] : s.isos) {
        if (m.letter == letter) iso = &m;
      }
      if (iso == nullptr) return false;
      p["FileSystem"] = std::string("CDFS");
      p["FileSystemLabel"] = std::string();
      p["DriveType"] = static_cast<int32_t>(5);  // CD-ROM
      struct stat st;
      // The ISO's size is read from its local file; a failed stat reports 0 rather than dropping
      // the volume.
      p["Size"] = static_cast<uint64_t>(::stat(iso->localPath.c_str(), &st) == 0 ? st.st_size : 0);
    }
    p["DriveLetter"] = static_cast<int16_t>(letter);
  } else if (cls == "MSFT_DiskImage") {
    const std::string& image = keys.at("ImagePath");
    // An image exists only while its path maps to a local regular file, mounted or not. Its mount
    // is looked up by that local path, the key of s.isos.
    auto local = LocalPath(image);
    struct stat st;
    if (!local || ::stat(local->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    auto it = s.isos.find(*local);
    p["ImagePath"] = image;
    p["StorageType"] = static_cast<int32_t>(1);
    p["Attached"] = it != s.isos.end();
    p["Size"] = static_cast<uint64_t>(st.st_size);
    // DevicePath is built from the mount's drive letter, e.g. letter E gives \\.\CDROME; an
    // unmounted image has no value.
    p["DevicePath"] = it != s.isos.end() ? Variant("\\\\.\\CDROM" + std::string(1, it->second.letter)) : Variant();
  } else {
    return false;
  }
  *out = std::move(p);
  return true;
}

// Its keys identify the object. Its properties are a copy taken at creation or at the last
// Refresh, so they go stale until Refresh runs again.
class Instance : public WmiInstance {
 public:
  Instance(std::string cls, Keys keys, Props props)
      : cls_(std::move(cls)), keys_(std::move(keys)), props_(std::move(props)) {}
  ~Instance() override { Release(); }

  std::string ClassName() const override { return cls_; }

  // Property names match ignoring ASCII case; a property absent from the snapshot, such as
  // SizeRemaining, reports not found.
  Result<Variant> GetProperty(const std::string& name) override {
    for (const auto& [k, v] : props_) {
      if (text::EqualFoldASCII(k, name)) return v;
    }
    return wbem(kWbemNotFound, "Not found");
  }

  // Re-reads the object under the state lock. When it has vanished, the old properties are kept
  // and not found is returned.
  errors::Error Refresh() override {
    State& s = TheState();
    std::lock_guard<std::mutex> l(s.mu);
    Props p;
    if (!snapshot(s, cls_, keys_, &p)) return wbem(kWbemNotFound, "Not found");
    props_ = std::move(p);
    return {};
  }

  Result<int32_t> Invoke(const std::string& method, const std::vector<Variant>& args) override;

  // Guarded by released_, so the destructor's call after an explicit Release traces only once.
  void Release() override {
    if (released_) return;
    released_ = true;
    Trace({{"op", "wmi.release"}, {"class", cls_}, {"keys", keys_}});
  }

 private:
  int32_t diskMethod(State& s, Disk& d, const std::string& method, const std::vector<Variant>& args);
  int32_t volumeFormat(State& s, const std::vector<Variant>& args);
  int32_t imageMethod(State& s, const std::string& method);

  // The canonical class name, which selects the branch in snapshot and Invoke.
  std::string cls_;
  // Key properties as text, parsed again on every snapshot.
  Keys keys_;
  Props props_;
  bool released_ = false;
};

template <typename T>
std::optional<T> arg(const std::vector<Variant>& args, size_t i) {
  if (i >= args.size()) return std::nullopt;
  if (auto* v = std::get_if<T>(&args[i])) return *v;
  return std::nullopt;
}

// Accepts an unsigned 64-bit value or a non-negative 32- or 16-bit one; a negative number yields
// nullopt, like a missing argument.
std::optional<uint64_t> uintArg(const std::vector<Variant>& args, size_t i) {
  if (auto v = arg<uint64_t>(args, i)) return v;
  if (auto v = arg<int32_t>(args, i); v && *v >= 0) return static_cast<uint64_t>(*v);
  if (auto v = arg<int16_t>(args, i); v && *v >= 0) return static_cast<uint64_t>(*v);
  return std::nullopt;
}

int32_t Instance::diskMethod(State& s, Disk& d, const std::string& method, const std::vector<Variant>& args) {
  // Online only sets the flag; no disk data is written.
  if (method == "Online") {
    d.online = true;
    return kSuccess;
  }
  if (method == "Initialize") {
    // A missing, negative or non-integer style falls back to 2, the only style accepted below.
    auto style = uintArg(args, 0).value_or(2);
    if (style == 1) return kNotSupported;  // MBR: this host writes GPT disks only
    if (style != 2) return kInvalidParameter;
    if (!d.online) return kFailed;
    if (d.gpt) return kAlreadyInitialized;
    // Checks run in order: style, then online, then already GPT. WriteEmptyGpt returns an error
    // value, so a set error maps to kFailed.
    return WriteEmptyGpt(d) ? kFailed : kSuccess;
  }
  // CreatePartition(Size, UseMaximumSize, Offset, Alignment, DriveLetter,
  //                 AssignDriveLetter, MbrType, GptType, IsHidden, IsActive)
  if (!d.gpt || !d.online) return kFailed;
  // Arguments are read by position, in the CreatePartition order listed above.
  auto size = uintArg(args, 0);
  bool useMax = arg<bool>(args, 1).value_or(false);
  bool assign = arg<bool>(args, 5).value_or(false);
  std::string type = arg<std::string>(args, 7).value_or("{ebd0a0a2-b9e5-4433-87c0-68b6b72699c7}");
  // Exactly one of Size and UseMaximumSize must be given, so both or neither is invalid, as is an
  // explicit DriveLetter together with AssignDriveLetter. E.g. Size=1073741824 with UseMaximumSize
  // false passes, and so does UseMaximumSize true with no Size.
  if ((size.has_value() == useMax) || (args.size() > 4 && !std::holds_alternative<std::monostate>(args[4]) && assign)) {
    return kInvalidParameter;
  }
  uint32_t rv = 0;
  // AddPartition can fail outright, giving kFailed, or report its own method code through rv,
  // which is returned unchanged.
  auto part = AddPartition(d, size.value_or(0), useMax, type, &rv);
  if (!part) return kFailed;
  if (rv != 0) return static_cast<int32_t>(rv);
  if (assign) (*part)->letter = s.FreeLetter();  // none left: no letter, as Windows does
  return kSuccess;
}

int32_t Instance::volumeFormat(State& s, const std::vector<Variant>& args) {
  // operator[] makes a missing DriveLetter key read as empty, giving letter 0 and so
  // kNotSupported.
  char letter = keys_["DriveLetter"].empty() ? 0 : keys_["DriveLetter"][0];
  auto [disk, part] = s.PartitionAt(letter);
  if (part == nullptr) return kNotSupported;  // an ISO or a vanished volume
  auto fs = arg<std::string>(args, 0);
  std::string label = arg<std::string>(args, 1).value_or("");
  // The file system is accepted only as NTFS or FAT32, in any case, and is passed to
  // FormatPartition as written.
  if (!fs || (text::ToLowerASCII(*fs) != "ntfs" && text::ToLowerASCII(*fs) != "fat32")) return kInvalidParameter;
  return FormatPartition(*disk, *part, *fs, label) ? kFailed : kSuccess;
}

int32_t Instance::imageMethod(State& s, const std::string& method) {
  // Mounts are keyed by local path, while the image path as given is stored for enumerate to
  // report back.
  const std::string& image = keys_["ImagePath"];
  auto local = LocalPath(image);
  if (!local) return kInvalidParameter;
  auto it = s.isos.find(*local);
  if (method == "Mount") {
    // Mounting an image that is already mounted succeeds without taking a second letter.
    if (it != s.isos.end()) return kSuccess;
    auto vol = NewIsoVolume(*local);
    if (!vol) return kInvalidParameter;  // not an image this host can read
    // The letter is taken only after the image proved readable, so an unreadable image consumes no
    // letter.
    char letter = s.FreeLetter();
    if (letter == 0) return kFailed;
    s.isos[*local] = IsoMount{image, *local, letter, *vol};
    return kSuccess;
  }
  if (it == s.isos.end()) return kSuccess;  // dismounting an image that is not mounted changes nothing
  s.isos.erase(it);
  return kSuccess;
}

Result<int32_t> Instance::Invoke(const std::string& method, const std::vector<Variant>& args) {
  // The trace event is built before locking; each outcome below, errors included, traces it
  // exactly once.
  nlohmann::ordered_json ev{{"op", "wmi.invoke"}, {"class", cls_}, {"keys", keys_}, {"method", method}};
  nlohmann::ordered_json a = nlohmann::ordered_json::array();
  for (const auto& v : args) a.push_back(variantJson(v));
  ev["args"] = a;
  State& s = TheState();
  std::lock_guard<std::mutex> l(s.mu);
  Props now;
  // The object must still exist before any method runs, so a vanished object reports not found
  // even for an unknown method name.
  if (!snapshot(s, cls_, keys_, &now)) {
    ev["error"] = "Not found";
    Trace(ev);
    return wbem(kWbemNotFound, "Not found");
  }
  int32_t rv = 0;
  bool known = true;
  if (cls_ == "MSFT_Disk" && (method == "Online" || method == "Initialize" || method == "CreatePartition")) {
    // at() finds the disk here because snapshot just found it under the same lock.
    rv = diskMethod(s, s.disks.at(std::atoi(keys_["Number"].c_str())), method, args);
  } else if (cls_ == "MSFT_Volume" && method == "Format") {
    rv = volumeFormat(s, args);
  } else if (cls_ == "MSFT_DiskImage" && (method == "Mount" || method == "Dismount")) {
    rv = imageMethod(s, method);
  } else {
    known = false;
  }
  if (!known) {
    ev["error"] = "Invalid method";
    Trace(ev);
    return wbem(kWbemInvalidMethod, "Invalid method");
  }
  // The method's code goes back as a successful result; only not found and an unknown method
  // become WBEM errors.
  ev["return"] = rv;
  Trace(ev);
  return rv;
}

// The objects of a class (lock held), as keys.
std::vector<Keys> enumerate(State& s, const std::string& cls) {
  std::vector<Keys> out;
  if (cls == "MSFT_Disk") {
    // Each disk key is its number as decimal text, which snapshot parses back with atoi.
    for (const auto& [n, d] : s.disks) out.push_back({{"Number", std::to_string(n)}});
  } else if (cls == "MSFT_Partition") {
    for (const auto& [n, d] : s.disks) {
      for (const auto& p : d.partitions) {
        out.push_back({{"DiskNumber", std::to_string(n)}, {"PartitionNumber", std::to_string(p.number)}});
      }
    }
  } else if (cls == "MSFT_Volume") {
    for (const auto& [n, d] : s.disks) {
      for (const auto& p : d.partitions) {
        // Partitions without a letter have no volume; ISO mounts are listed after the disk
        // volumes.
        if (p.letter != 0) out.push_back({{"DriveLetter", std::string(1, p.letter)}});
      }
    }
    for (const auto& [k, m] : s.isos) out.push_back({{"DriveLetter", std::string(1, m.letter)}});
  } else if (cls == "MSFT_DiskImage") {
    // Only mounted images are enumerated, and StorageType "1" is what getObject demands.
    for (const auto& [k, m] : s.isos) out.push_back({{"ImagePath", m.imagePath}, {"StorageType", "1"}});
  }
  return out;
}

// The canonical spelling of the classes served; the association class is handled only by rawQuery.
const std::vector<std::string>& knownClasses() {
  static const std::vector<std::string> c{"MSFT_Disk", "MSFT_Partition", "MSFT_Volume", "MSFT_DiskImage"};
  return c;
}

// Maps any ASCII casing to the canonical name, e.g. "msft_disk" to "MSFT_Disk".
std::optional<std::string> canonicalClass(const std::string& name) {
  for (const auto& c : knownClasses()) {
    if (text::EqualFoldASCII(c, name)) return c;
  }
  return std::nullopt;
}

// "Class.Key=\"v\",Key2=1"
Result<std::pair<std::string, Keys>> parseObjectPath(const std::string& path) {
  // E.g. MSFT_DiskImage.ImagePath="C:\\a.iso",StorageType=1 yields class MSFT_DiskImage with keys
  // ImagePath=C:\a.iso and StorageType=1.
  size_t dot = path.find('.');
  if (dot == std::string::npos) return wbem(kWbemInvalidObjectPath, "Invalid object path");
  auto cls = canonicalClass(trim(path.substr(0, dot)));
  if (!cls) return wbem(kWbemInvalidClass, "Invalid class");
  Keys keys;
  size_t i = dot + 1;
  // Empty text after the dot gives no keys; snapshot then fails on the missing key.
  while (i < path.size()) {
    size_t eq = path.find('=', i);
    if (eq == std::string::npos) return wbem(kWbemInvalidObjectPath, "Invalid object path");
    std::string name = trim(path.substr(i, eq - i));
    i = eq + 1;
    std::string value;
    if (i < path.size() && path[i] == '"') {
      ++i;
      bool closed = false;
      while (i < path.size()) {
        char c = path[i++];
        if (c == '\\' && i < path.size()) {
          value += path[i++];
        } else if (c == '"') {
          closed = true;
          break;
        } else {
          value += c;
        }
      }
      if (!closed) return wbem(kWbemInvalidObjectPath, "Invalid object path");
    } else {
      // An unquoted value runs to the next comma and is trimmed.
      size_t end = path.find(',', i);
      if (end == std::string::npos) end = path.size();
      value = trim(path.substr(i, end - i));
      i = end;
    }
    // Key names are stored as written, so snapshot finds them only in its exact spelling; a
    // repeated key keeps its last value.
    keys[name] = value;
    if (i < path.size()) {
      // After a quoted value, the next character must be a comma.
      if (path[i] != ',') return wbem(kWbemInvalidObjectPath, "Invalid object path");
      ++i;
    }
  }
  return std::make_pair(*cls, keys);
}

// Holds only its namespace and a closed flag. Each call reads the shared state under its lock and
// returns separate instances.
class Session : public WmiSession {
 public:
  explicit Session(std::string ns) : ns_(std::move(ns)) {}
  ~Session() override { Close(); }

  // Connect does nothing beyond tracing and always succeeds.
  Result<bool> Connect() override {
    Trace({{"op", "wmi.connect"}, {"namespace", ns_}});
    return true;
  }

  Result<std::vector<WmiInstancePtr>> Query(const std::string& wql) override {
    nlohmann::ordered_json ev{{"op", "wmi.query"}, {"query", wql}};
    auto r = query(wql);
    // Each public call delegates to a private worker and traces the outcome: the error message, or
    // the count of instances.
    if (!r) ev["error"] = r.error().Message();
    else ev["count"] = r->size();
    Trace(ev);
    return r;
  }

  Result<WmiInstancePtr> GetObject(const std::string& host, const std::string& ns,
                                   const std::string& path) override {
    nlohmann::ordered_json ev{{"op", "wmi.get"}, {"host", host}, {"namespace", ns}, {"path", path}};
    auto r = getObject(host, ns, path);
    if (!r) ev["error"] = r.error().Message();
    Trace(ev);
    return r;
  }

  Result<std::vector<WmiInstancePtr>> RawQuery(const std::string& host, const std::string& ns,
                                               const std::string& query) override {
    nlohmann::ordered_json ev{{"op", "wmi.rawquery"}, {"host", host}, {"namespace", ns}, {"query", query}};
    auto r = rawQuery(host, ns, query);
    if (!r) ev["error"] = r.error().Message();
    else ev["count"] = r->size();
    Trace(ev);
    return r;
  }

  // Guarded by closed_, so the destructor does not trace a second close.
  void Close() override {
    if (closed_) return;
    closed_ = true;
    Trace({{"op", "wmi.close"}, {"namespace", ns_}});
  }

 private:
  // An empty name, "." and "localhost" in any case all count as this machine.
  static bool localHost(const std::string& h) { return h.empty() || h == "." || text::EqualFoldASCII(h, "localhost"); }

  Result<std::vector<WmiInstancePtr>> query(const std::string& wql) {
    std::string q = trim(wql);
    std::string l = text::ToLowerASCII(q);
    // Only "SELECT * FROM Class" with an optional single equality WHERE is understood. E.g. SELECT
    // * FROM MSFT_Volume WHERE DriveLetter = 'E' gives class MSFT_Volume, prop DriveLetter and
    // value E.
    if (l.rfind("select * from ", 0) != 0) return wbem(kWbemInvalidQuery, "Invalid query");
    // 14 is the length of "select * from ".
    std::string rest = trim(q.substr(14));
    size_t sp = rest.find_first_of(" \t");
    std::string clsName = rest.substr(0, sp);
    std::string where = sp == std::string::npos ? "" : trim(rest.substr(sp));
    auto cls = canonicalClass(clsName);
    if (!cls) return wbem(kWbemInvalidClass, "Invalid class");
    std::string prop, value;
    bool filtered = !where.empty();
    if (filtered) {
      if (text::ToLowerASCII(where).rfind("where ", 0) != 0) return wbem(kWbemInvalidQuery, "Invalid query");
      std::string cond = trim(where.substr(6));
      size_t eq = cond.find('=');
      if (eq == std::string::npos) return wbem(kWbemInvalidQuery, "Invalid query");
      prop = trim(cond.substr(0, eq));
      std::string v = trim(cond.substr(eq + 1));
      // Matching quotes of either kind are stripped; an unquoted value must be non-empty and
      // contain no spaces or quotes.
      if (v.size() >= 2 && (v.front() == '\'' || v.front() == '"') && v.back() == v.front()) {
        v = v.substr(1, v.size() - 2);
      } else if (v.empty() || v.find_first_of(" '\"") != std::string::npos) {
        return wbem(kWbemInvalidQuery, "Invalid query");
      }
      value = v;
    }
    State& s = TheState();
    std::lock_guard<std::mutex> lk(s.mu);
    std::vector<WmiInstancePtr> out;
    for (auto& keys : enumerate(s, *cls)) {
      Props p;
      // Objects whose snapshot fails are skipped, such as an image file that is no longer a
      // regular file.
      if (!snapshot(s, *cls, keys, &p)) continue;
      if (filtered) {
        auto it = std::find_if(p.begin(), p.end(), [&](const auto& kv) { return text::EqualFoldASCII(kv.first, prop); });
        // The filter property must exist on every object checked, and the first object lacking it
        // fails the whole query. A class with no objects returns an empty list without the
        // property being checked.
        if (it == p.end()) return wbem(kWbemInvalidQuery, "Invalid query");
        // DriveLetter is held as int16_t, so it is compared as its character, not its number: 69
        // compares as "E".
        std::string text = it->first == "DriveLetter"
                               ? std::string(1, static_cast<char>(std::get<int16_t>(it->second)))
                               : variantText(it->second);
        if (!text::EqualFoldASCII(text, value)) continue;
      }
      out.push_back(std::make_unique<Instance>(*cls, keys, std::move(p)));
    }
    return out;
  }

  Result<WmiInstancePtr> getObject(const std::string& host, const std::string& ns, const std::string& path) {
    if (!localHost(host)) return wbem(kWbemInvalidParameter, "The RPC server is unavailable.");
    if (!storageNamespace(ns)) return wbem(kWbemInvalidNamespace, "Invalid namespace");
    auto parsed = parseObjectPath(path);
    if (!parsed) return parsed.error();
    auto& [cls, keys] = *parsed;
    // Disk image paths need a non-empty ImagePath and a StorageType whose text is exactly 1, so
    // StorageType="1" also matches once its quotes are removed.
    if (cls == "MSFT_DiskImage" && (keys["ImagePath"].empty() || keys["StorageType"] != "1")) {
      return wbem(kWbemNotFound, "Not found");
    }
    State& s = TheState();
    std::lock_guard<std::mutex> lk(s.mu);
    Props p;
    try {
      if (!snapshot(s, cls, keys, &p)) return wbem(kWbemNotFound, "Not found");
    } catch (const std::out_of_range&) {
      return wbem(kWbemInvalidObjectPath, "Invalid object path");
    }
    return WmiInstancePtr(std::make_unique<Instance>(cls, keys, std::move(p)));
  }

  // ASSOCIATORS OF {path} WHERE AssocClass = A ResultClass = R
  Result<std::vector<WmiInstancePtr>> rawQuery(const std::string& host, const std::string& ns,
                                               const std::string& query) {
    if (!localHost(host)) return wbem(kWbemInvalidParameter, "The RPC server is unavailable.");
    if (!storageNamespace(ns)) return wbem(kWbemInvalidNamespace, "Invalid namespace");
    std::string q = trim(query);
    // SELECT text goes to query, after the host and namespace checks above.
    if (text::ToLowerASCII(q).rfind("select ", 0) == 0) return this->query(q);
    if (text::ToLowerASCII(q).rfind("associators of {", 0) != 0) return wbem(kWbemInvalidQuery, "Invalid query");
    // The object path is the text between the first '{' and the last '}'.
    size_t open = q.find('{'), close = q.rfind('}');
    if (close == std::string::npos || close < open) return wbem(kWbemInvalidQuery, "Invalid query");
    std::string path = q.substr(open + 1, close - open - 1);
    std::string where = trim(q.substr(close + 1));
    std::string assoc, result;
    if (!where.empty()) {
      if (text::ToLowerASCII(where).rfind("where ", 0) != 0) return wbem(kWbemInvalidQuery, "Invalid query");
      std::string cond = where.substr(6);
      // "AssocClass = X ResultClass = Y" in any order.
      std::vector<std::string> tok;
      std::string cur;
      for (char c : cond) {
        // Splits on spaces, tabs and '='. E.g. "AssocClass = MSFT_DiskImageToVolume
        // ResultClass=MSFT_Volume" gives four tokens, read as name/value pairs, and a later pair
        // overrides an earlier one.
        if (c == ' ' || c == '\t' || c == '=') {
          if (!cur.empty()) tok.push_back(cur);
          cur.clear();
        } else {
          cur += c;
        }
      }
      if (!cur.empty()) tok.push_back(cur);
      if (tok.size() % 2 != 0) return wbem(kWbemInvalidQuery, "Invalid query");
      for (size_t i = 0; i < tok.size(); i += 2) {
        if (text::EqualFoldASCII(tok[i], "AssocClass")) assoc = tok[i + 1];
        else if (text::EqualFoldASCII(tok[i], "ResultClass")) result = tok[i + 1];
        else return wbem(kWbemInvalidQuery, "Invalid query");
      }
    }
    auto parsed = parseObjectPath(path);
    if (!parsed) return parsed.error();
    auto& [cls, keys] = *parsed;
    // An unknown association is an error, but a different result class or a source other than a
    // disk image simply has no associators.
    if (!assoc.empty() && !text::EqualFoldASCII(assoc, "MSFT_DiskImageToVolume")) return wbem(kWbemInvalidClass, "Invalid class");
    if (!result.empty() && !text::EqualFoldASCII(result, "MSFT_Volume")) return std::vector<WmiInstancePtr>{};
    if (cls != "MSFT_DiskImage") return std::vector<WmiInstancePtr>{};
    State& s = TheState();
    std::lock_guard<std::mutex> lk(s.mu);
    std::vector<WmiInstancePtr> out;
    auto local = LocalPath(keys["ImagePath"]);
    // An unmappable or unmounted image yields an empty list; at most one volume is ever returned.
    if (!local) return out;
    auto it = s.isos.find(*local);
    if (it == s.isos.end()) return out;
    Keys vk{{"DriveLetter", std::string(1, it->second.letter)}};
    Props p;
    if (snapshot(s, "MSFT_Volume", vk, &p)) out.push_back(std::make_unique<Instance>("MSFT_Volume", vk, std::move(p)));
    return out;
  }

  std::string ns_;
  bool closed_ = false;
};

class Manager : public WmiSessionManager {
 public:
  // Sessions are handed out only for the storage namespace, and a refusal is traced too.
  Result<std::unique_ptr<WmiSession>> GetLocalSession(const std::string& ns) override {
    if (!storageNamespace(ns)) {
      Trace({{"op", "wmi.session"}, {"namespace", ns}, {"error", "Invalid namespace"}});
      return wbem(kWbemInvalidNamespace, "Invalid namespace");
    }
    Trace({{"op", "wmi.session"}, {"namespace", ns}});
    return std::unique_ptr<WmiSession>(std::make_unique<Session>(ns));
  }
  // Nothing to release; the manager holds no state.
  void Release() override {}
};

}  // namespace

std::unique_ptr<WmiSessionManager> NewSessionManager() { return std::make_unique<Manager>(); }

}  // namespace winhost::linuxhost
