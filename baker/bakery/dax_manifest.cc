#include "baker/bakery/dax_manifest.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <vector>

#include "platform/json/json.h"
#include "platform/fs/fs.h"
#include "platform/strfmt/strfmt.h"

namespace bakery {
namespace {

struct GuestOS {
  const char* osType;
  const char* id;
  const char* guestType;
};

// Matched exactly: "Windows" is not "windows".
constexpr GuestOS kGuestOSTable[] = {
    {"rhel", "170", "rhel9_64Guest"},
    {"quarra", "36", "ostrelQuarra64Guest"},
    {"ubuntu", "94", "ubuntu64Guest"},
    {"windows", "112", "windows2019srvNext_64Guest"},
};

// RFC 3339 with seconds and the local zone offset; "Z" for a zero offset.
std::string rfc3339Local(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  return out + buf;
}

std::string valueOr(const std::map<std::string, std::string>& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return (std::filesystem::path(dir) / name).lexically_normal().string();
}

const char* jsonKind(const nlohmann::ordered_json& v) {
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

}  // namespace

Result<std::string> MarshalDAXManifest(const DAXManifest& m) {
  nlohmann::ordered_json j;
  j["build_date"] = m.BuildDate;
  j["artifact_id"] = m.ArtifactID;
  j["build_name"] = m.BuildName;
  j["build_timestamp"] = m.BuildTimestamp;
  j["os_name"] = m.OSName;
  j["os_id"] = m.OSID;
  j["os_type"] = m.OSType;
  j["os_version"] = m.OSVersion;
  j["disk_size"] = m.DiskSize;
  j["distro_name"] = m.DistroName;
  j["distro_version"] = m.DistroVersion;
  j["distro_arch"] = m.DistroArch;
  j["firmware"] = m.Firmware;
  j["distro_type"] = m.DistroType;
  j["containerd_version"] = m.ContainerdVersion;
  j["kubernetes_cni_semver"] = m.KubernetesCNISemver;
  j["kubernetes_semver"] = m.KubernetesSemver;
  j["kubernetes_source_type"] = m.KubernetesSourceType;
  j["kubernetes_typed_version"] = m.KubernetesTypedVersion;
  if (!m.SnapshotUpdateNumber.empty()) j["snapshot_update_number"] = m.SnapshotUpdateNumber;
  return ::json::Marshal(j);
}

std::string getDistroType(const std::string& osType) { return osType == "windows" ? "windows" : "linux"; }

std::string extractVersionFromMetadataName(const std::string& metadataName) {
  static const std::regex re(R"((v\d+\.\d+\.\d+(?:-[a-zA-Z]+\.\d+)?)---(.+))");
  std::smatch m;
  if (!std::regex_search(metadataName, m, re)) return metadataName;
  return m[1].str() + "+" + m[2].str();
}

errors::Error BakeMetadataDAX(const std::map<std::string, std::string>& componentVersions, const std::string& osType,
                              const std::string& osVersion, const std::string& diskSize,
                              const std::string& artifactsDir, const std::string& metadataName,
                              const std::string& snapshotUpdateNumber) {
  return bakeMetadataDAXAt(componentVersions, osType, osVersion, diskSize, artifactsDir, metadataName,
                           snapshotUpdateNumber, std::chrono::system_clock::now());
}

errors::Error bakeMetadataDAXAt(const std::map<std::string, std::string>& componentVersions,
                                const std::string& osType, const std::string& osVersion, const std::string& diskSize,
                                const std::string& artifactsDir, const std::string& metadataName,
                                const std::string& snapshotUpdateNumber, std::chrono::system_clock::time_point now) {
  if (metadataName.empty()) return errors::New("metadataName is required for generating DAX metadata");
  const GuestOS* guest = nullptr;
  for (const auto& g : kGuestOSTable) {
    if (osType == g.osType) guest = &g;
  }
  if (!guest) return strfmt::Errorf("unsupported OS type: %s", osType);
  std::string version = osVersion;
  if (osType == "quarra") version = version.substr(0, version.find('.'));

  std::string idVersion = version;
  if (auto dot = idVersion.find('.'); dot != std::string::npos) idVersion.erase(dot, 1);
  std::string kubernetes = valueOr(componentVersions, "kubernetes");

  DAXManifest m;
  m.BuildDate = rfc3339Local(now);
  m.ArtifactID = osType + "-" + idVersion + "-" + "efi" + "-kube-" + kubernetes.substr(0, kubernetes.find('+'));
  m.BuildName = metadataName;
  m.BuildTimestamp = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // Whole seconds as in the date text (which truncates) also before 1970.
  if (std::chrono::system_clock::from_time_t(static_cast<std::time_t>(m.BuildTimestamp)) > now) --m.BuildTimestamp;
  m.OSName = osType;
  m.OSID = guest->id;
  m.OSType = guest->guestType;
  m.OSVersion = version;
  m.DiskSize = diskSize;
  m.DistroName = osType;
  m.DistroVersion = version;
  m.DistroArch = "amd64";
  m.Firmware = "efi";
  m.DistroType = getDistroType(osType);
  m.ContainerdVersion = valueOr(componentVersions, "containerd");
  m.KubernetesCNISemver = valueOr(componentVersions, "cni_plugins");
  m.KubernetesSemver = kubernetes;
  m.KubernetesSourceType = "http";
  m.KubernetesTypedVersion = extractVersionFromMetadataName(metadataName);
  m.SnapshotUpdateNumber = snapshotUpdateNumber;
  auto data = MarshalDAXManifest(m);
  if (!data) return strfmt::Errorf("error creating json data for DAX manifest: %w", data.error());

  std::string path = joinPath(artifactsDir, "manifest.json");
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0777);
  if (fd < 0) return strfmt::Errorf("open %s: %s", path, strfmt::ErrnoText(errno));
  size_t off = 0;
  while (off < data->size()) {
    ssize_t n = ::write(fd, data->data() + off, data->size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return strfmt::Errorf("write %s: %s", path, strfmt::ErrnoText(e));
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return strfmt::Errorf("close %s: %s", path, strfmt::ErrnoText(errno));
  return {};
}

Result<ManifestFile> openManifestFile(const std::string& path) {
  auto read = fs::ReadFile(path, fs::kMaxDocumentBytes);
  if (!read) return strfmt::Errorf("failed to read manifest file: %w", read.error());
  std::string text = std::move(*read);

  auto parsed = ::json::ParseOrdered(text);
  if (!parsed) return strfmt::Errorf("failed to unmarshal manifest: %w", parsed.error());
  const nlohmann::ordered_json& doc = *parsed;
  if (doc.is_null()) return ManifestFile{};
  if (!doc.is_object()) {
    return strfmt::Errorf("failed to unmarshal manifest: %w",
                          strfmt::Errorf("json: cannot unmarshal %s into Go value of type bakery.ManifestFile",
                                         jsonKind(doc)));
  }

  ManifestFile mf;
  const std::vector<std::pair<const char*, std::string*>> strings = {
      {"build_name", &mf.BuildName},
      {"build_date", &mf.BuildDate},
      {"artifact_id", &mf.ArtifactID},
      {"os_name", &mf.OSName},
      {"os_id", &mf.OSID},
      {"os_type", &mf.OSType},
      {"os_version", &mf.OSVersion},
      {"disk_size", &mf.DiskSize},
      {"distro_name", &mf.DistroName},
      {"distro_version", &mf.DistroVersion},
      {"distro_arch", &mf.DistroArch},
      {"firmware", &mf.Firmware},
      {"kubernetes_cni_semver", &mf.KubernetesCNISemver},
      {"containerd_version", &mf.ContainerdVersion},
      {"kubernetes_semver", &mf.KubernetesSemver},
      {"kubernetes_source_type", &mf.KubernetesSourceType},
      {"kubernetes_typed_version", &mf.KubernetesTypedVersion},
  };
  auto lower = [](std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  // Like Go's decoder: keys in document order, matched exactly or else without
  // regard to letter case; unknown keys ignored; the first type mismatch is
  // reported once the whole document was decoded.
  errors::Error typeErr;
  auto mismatch = [&](const std::string& key, const nlohmann::ordered_json& v, const char* type) {
    if (typeErr) return;
    std::string what = jsonKind(v);
    if (v.is_number() && std::string(type) != "string") what += " " + v.dump();
    typeErr = strfmt::Errorf("json: cannot unmarshal %s into Go struct field ManifestFile.%s of type %s", what, key,
                             type);
  };
  for (const auto& [docKey, v] : doc.items()) {
    std::string key;
    for (const auto& [name, field] : strings) {
      if (docKey == name) key = name;
    }
    if (key.empty() && docKey == "build_timestamp") key = docKey;
    if (key.empty()) {
      std::string folded = lower(docKey);
      for (const auto& [name, field] : strings) {
        if (folded == name) key = name;
      }
      if (key.empty() && folded == "build_timestamp") key = folded;
    }
    if (key.empty() || v.is_null()) continue;
    if (key == "build_timestamp") {
      bool fits = v.is_number_integer() && !(v.is_number_unsigned() && v.get<uint64_t>() > INT64_MAX);
      if (fits) {
        mf.BuildTimestamp = v.get<int64_t>();
      } else {
        mismatch(key, v, "int64");
      }
      continue;
    }
    for (const auto& [name, field] : strings) {
      if (key != name) continue;
      if (v.is_string()) {
        *field = v.get<std::string>();
      } else {
        mismatch(key, v, "string");
      }
    }
  }
  if (typeErr) return strfmt::Errorf("failed to unmarshal manifest: %w", typeErr);
  return mf;
}

}  // namespace bakery
