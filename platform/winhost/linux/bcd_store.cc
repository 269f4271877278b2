// The UEFI boot configuration store (BCD) that bcdboot writes to the ESP: a
// registry hive edited with hivex. Objects live under \Objects\{guid}, each
// with \Description (value Type) and \Elements\<element type in hex> (value
// Element). Device elements name a partition by the GPT partition and disk
// GUIDs, so the store follows the disk wherever it is attached.
#include <hivex.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/winhost/files.h"
#include "platform/winhost/linux/emulation.h"
#include "platform/winhost/linux/linux_host.h"

namespace winhost::linuxhost {

namespace {

constexpr const char* kBootMgr = "{9dea862c-5cdd-4e70-acc1-f32b344d4795}";
constexpr const char* kGlobalSettings = "{7ea2e1ac-2e61-4728-aaa3-896d9d0a9f0e}";
constexpr const char* kBootLoaderSettings = "{6efb52bf-1766-41db-a6b3-0ee5eff72bd7}";

// Object types.
constexpr uint32_t kTypeBootManager = 0x10100002;
constexpr uint32_t kTypeOsLoader = 0x10200003;
constexpr uint32_t kTypeInheritGlobal = 0x20100000;
constexpr uint32_t kTypeInheritLoader = 0x20200003;

void put32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// A GUID text ("xxxxxxxx-xxxx-...") in Windows byte order (first three fields little-endian).
std::string guidBytes(const std::string& text) {
  std::string hex;
  for (char c : text) {
    if (std::isxdigit(static_cast<unsigned char>(c))) hex += c;
  }
  std::string raw(16, '\0');
  for (size_t i = 0; i < 16 && hex.size() == 32; ++i) {
    raw[i] = static_cast<char>(std::stoi(hex.substr(i * 2, 2), nullptr, 16));
  }
  std::string out = raw;
  const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  for (int i = 0; i < 16; ++i) out[static_cast<size_t>(i)] = raw[static_cast<size_t>(order[i])];
  return out;
}

// A partition device element: 16 zero bytes (no additional options), the
// device type 6 (partition), flags 0, the length of what follows from 0x10
// (0x48), then the partition GUID at 0x20, the partition style 0 (GPT) at
// 0x34 and the disk GUID at 0x38.
std::string partitionDevice(const std::string& diskGuid, const std::string& partGuid) {
  std::string b(0x58, '\0');
  put32(b, 0x10, 6);
  put32(b, 0x18, 0x48);
  b.replace(0x20, 16, guidBytes(partGuid));
  put32(b, 0x34, 0);
  b.replace(0x38, 16, guidBytes(diskGuid));
  return b;
}

// UTF-16LE with the terminating zero, as REG_SZ holds it.
std::string utf16(const std::string& ascii) {
  std::string out;
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  out += std::string(2, '\0');
  return out;
}
std::string multiSz(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) out += utf16(i);
  out += std::string(2, '\0');
  return out;
}
std::string le64(uint64_t v) {
  std::string b(8, '\0');
  for (int i = 0; i < 8; ++i) b[static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xff);
  return b;
}
std::string dword(uint32_t v) {
  std::string b(4, '\0');
  put32(b, 0, v);
  return b;
}

struct Value {
  std::string name;
  hive_type type;
  std::string data;
};

class Hive {
 public:
  explicit Hive(hive_h* h) : h_(h) {}

  hive_node_h child(hive_node_h parent, const std::string& name) {
    errno = 0;
    hive_node_h n = hivex_node_get_child(h_, parent, name.c_str());
    if (n == 0 && errno == 0) n = hivex_node_add_child(h_, parent, name.c_str());
    if (n == 0) ok_ = false;
    return n;
  }

  void set(hive_node_h node, const std::vector<Value>& values) {
    std::vector<hive_set_value> v;
    for (const auto& x : values) {
      v.push_back(hive_set_value{const_cast<char*>(x.name.c_str()), x.type, x.data.size(),
                                 const_cast<char*>(x.data.data())});
    }
    if (hivex_node_set_values(h_, node, v.size(), v.data(), 0) != 0) ok_ = false;
  }

  // \Objects\{id} with its type and elements (element type -> value).
  void object(hive_node_h objects, const std::string& id, uint32_t type,
              const std::vector<std::pair<uint32_t, Value>>& elements) {
    hive_node_h obj = child(objects, id);
    if (!ok_) return;
    set(child(obj, "Description"), {{"Type", hive_t_REG_DWORD, dword(type)}});
    hive_node_h els = child(obj, "Elements");
    for (const auto& [et, v] : elements) {
      char name[16];
      std::snprintf(name, sizeof name, "%08X", et);
      hive_node_h e = child(els, name);
      if (!ok_) return;
      Value val = v;
      val.name = "Element";
      set(e, {val});
    }
  }

  bool ok() const { return ok_; }

 private:
  hive_h* h_;
  bool ok_ = true;
};

Value sz(const std::string& s) { return {"", hive_t_REG_SZ, utf16(s)}; }
Value bin(const std::string& b) { return {"", hive_t_REG_BINARY, b}; }
Value multi(const std::vector<std::string>& l) { return {"", hive_t_REG_MULTI_SZ, multiSz(l)}; }

}  // namespace

// An empty registry hive: the 4 KiB base block and one 4 KiB bin holding the
// root key and its security descriptor, the rest of the bin one free cell.
std::string EmptyHive() {
  std::string f(8192, '\0');
  auto w32 = [&](size_t at, uint32_t v) { put32(f, at, v); };
  auto w16 = [&](size_t at, uint16_t v) {
    f[at] = static_cast<char>(v & 0xff);
    f[at + 1] = static_cast<char>(v >> 8);
  };
  std::memcpy(&f[0], "regf", 4);
  w32(0x04, 1);       // sequence numbers equal: the hive is consistent
  w32(0x08, 1);
  w32(0x14, 1);       // format 1.3
  w32(0x18, 3);
  w32(0x1C, 0);       // primary file
  w32(0x20, 1);       // direct memory load
  w32(0x24, 0x20);    // root key cell, from the first bin
  w32(0x28, 0x1000);  // size of the bins
  w32(0x2C, 1);
  uint32_t sum = 0;
  for (size_t i = 0; i < 0x1FC; i += 4) {
    sum ^= static_cast<uint32_t>(static_cast<unsigned char>(f[i])) |
           static_cast<uint32_t>(static_cast<unsigned char>(f[i + 1])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(f[i + 2])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(f[i + 3])) << 24;
  }
  w32(0x1FC, sum);

  const size_t bin = 0x1000;
  std::memcpy(&f[bin], "hbin", 4);
  w32(bin + 0x04, 0);
  w32(bin + 0x08, 0x1000);

  // Root key (nk) at bin+0x20.
  const std::string rootName = "ROOT";
  size_t nk = bin + 0x20;
  size_t nkLen = (4 + 0x4C + rootName.size() + 7) & ~size_t{7};
  const uint32_t skCell = static_cast<uint32_t>(0x20 + nkLen);
  w32(nk, static_cast<uint32_t>(-static_cast<int32_t>(nkLen)));
  std::memcpy(&f[nk + 4], "nk", 2);
  w16(nk + 6, 0x2C);                 // hive entry, not deletable, ASCII name
  w32(nk + 4 + 0x10, 0xFFFFFFFF);    // parent
  w32(nk + 4 + 0x14, 0);             // subkeys
  w32(nk + 4 + 0x18, 0);             // volatile subkeys
  w32(nk + 4 + 0x1C, 0xFFFFFFFF);    // subkey list
  w32(nk + 4 + 0x20, 0xFFFFFFFF);    // volatile subkey list
  w32(nk + 4 + 0x24, 0);             // values
  w32(nk + 4 + 0x28, 0xFFFFFFFF);    // value list
  w32(nk + 4 + 0x2C, skCell);        // security
  w32(nk + 4 + 0x30, 0xFFFFFFFF);    // class name
  w16(nk + 4 + 0x48, static_cast<uint16_t>(rootName.size()));
  std::memcpy(&f[nk + 4 + 0x4C], rootName.data(), rootName.size());

  // Security (sk): a self-relative descriptor with a present, null DACL.
  size_t sk = bin + skCell;
  const size_t sdLen = 20;
  size_t skLen = (4 + 0x14 + sdLen + 7) & ~size_t{7};
  w32(sk, static_cast<uint32_t>(-static_cast<int32_t>(skLen)));
  std::memcpy(&f[sk + 4], "sk", 2);
  w32(sk + 4 + 0x04, skCell);  // list of descriptors: only this one
  w32(sk + 4 + 0x08, skCell);
  w32(sk + 4 + 0x0C, 1);       // used by the root key
  w32(sk + 4 + 0x10, static_cast<uint32_t>(sdLen));
  f[sk + 4 + 0x14] = 1;                          // revision
  w16(sk + 4 + 0x14 + 2, 0x8004);                // self-relative, DACL present

  // The rest of the bin is free.
  size_t freeAt = sk + skLen;
  w32(freeAt, static_cast<uint32_t>(bin + 0x1000 - freeAt));
  return f;
}

errors::Error WriteBcdStore(const std::string& bcdPath, const std::string& templatePath, const BcdTarget& esp,
                            const BcdTarget& windows, const std::string& locale) {
  std::string source = templatePath;
  if (source.empty()) {
    FILE* f = std::fopen(bcdPath.c_str(), "wb");
    if (f == nullptr) return FileError("open", bcdPath, errno);
    std::string hive = EmptyHive();
    bool ok = std::fwrite(hive.data(), 1, hive.size(), f) == hive.size();
    if (std::fclose(f) != 0 || !ok) return FileError("write", bcdPath, EIO);
    source = bcdPath;
  }
  hive_h* h = hivex_open(source.c_str(), HIVEX_OPEN_WRITE);
  if (h == nullptr) return FileError("open", source, errno == 0 ? EINVAL : errno);
  Hive hv(h);
  hive_node_h root = hivex_root(h);
  hv.set(hv.child(root, "Description"), {{"KeyName", hive_t_REG_SZ, utf16("BCD00000000")},
                                         {"System", hive_t_REG_DWORD, dword(1)},
                                         {"TreatAsSystem", hive_t_REG_DWORD, dword(1)}});
  hive_node_h objects = hv.child(root, "Objects");
  std::string loader = "{" + NewGuid() + "}";
  std::string espDevice = partitionDevice(esp.diskGuid, esp.partitionGuid);
  std::string win = partitionDevice(windows.diskGuid, windows.partitionGuid);
  hv.object(objects, kBootMgr, kTypeBootManager,
            {{0x11000001, bin(espDevice)},                                   // device
             {0x12000002, sz("\\EFI\\Microsoft\\Boot\\bootmgfw.efi")},  // path
             {0x12000004, sz("Windows Boot Manager")},                 // description
             {0x12000005, sz(locale)},                                 // locale
             {0x14000006, multi({kGlobalSettings})},                   // inherit
             {0x23000003, sz(loader)},                                 // default
             {0x24000001, multi({loader})},                            // display order
             {0x25000004, bin(le64(30))}});                            // timeout
  hv.object(objects, loader, kTypeOsLoader,
            {{0x11000001, bin(win)},                                   // device
             {0x12000002, sz("\\Windows\\system32\\winload.efi")},     // path
             {0x12000004, sz("Windows")},                 // description
             {0x12000005, sz(locale)},                                 // locale
             {0x14000006, multi({kBootLoaderSettings})},               // inherit
             {0x21000001, bin(win)},                                   // osdevice
             {0x22000002, sz("\\Windows")}});                          // systemroot
  if (templatePath.empty()) {
    // The settings objects the entries inherit from, as a template would hold them.
    hv.object(objects, kGlobalSettings, kTypeInheritGlobal, {{0x12000005, sz(locale)}});
    hv.object(objects, kBootLoaderSettings, kTypeInheritLoader, {{0x14000006, multi({kGlobalSettings})}});
  }
  if (!hv.ok()) {
    int e = errno;
    hivex_close(h);
    return FileError("write", bcdPath, e == 0 ? EIO : e);
  }
  int rc = hivex_commit(h, bcdPath.c_str(), 0);
  int e = errno;
  hivex_close(h);
  if (rc != 0) return FileError("write", bcdPath, e == 0 ? EIO : e);
  return {};
}

}  // namespace winhost::linuxhost
