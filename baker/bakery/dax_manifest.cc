#include "baker/bakery/dax_manifest.h"

#include <simdjson.h>

#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <regex>

#include "platform/fields/json.h"
#include "platform/fs/fs.h"
#include "platform/json/dom.h"
#include "platform/json/json.h"
#include "platform/strfmt/strfmt.h"
#include "platform/strfmt/time.h"

template <>
struct fields::Describe<bakery::DAXManifest> {
  static const Struct& Table() {
    using M = bakery::DAXManifest;
    static const Struct t("DAXManifest", "bakery.DAXManifest",
                          {
                              Field<&M::BuildDate>("build_date"),
                              Field<&M::ArtifactID>("artifact_id"),
                              Field<&M::BuildName>("build_name"),
                              Field<&M::BuildTimestamp>("build_timestamp"),
                              Field<&M::OSName>("os_name"),
                              Field<&M::OSID>("os_id"),
                              Field<&M::OSType>("os_type"),
                              Field<&M::OSVersion>("os_version"),
                              Field<&M::DiskSize>("disk_size"),
                              Field<&M::DistroName>("distro_name"),
                              Field<&M::DistroVersion>("distro_version"),
                              Field<&M::DistroArch>("distro_arch"),
                              Field<&M::Firmware>("firmware"),
                              Field<&M::DistroType>("distro_type"),
                              Field<&M::ContainerdVersion>("containerd_version"),
                              Field<&M::KubernetesCNISemver>("kubernetes_cni_semver"),
                              Field<&M::KubernetesSemver>("kubernetes_semver"),
                              Field<&M::KubernetesSourceType>("kubernetes_source_type"),
                              Field<&M::KubernetesTypedVersion>("kubernetes_typed_version"),
                              Field<&M::SnapshotUpdateNumber>("snapshot_update_number").OmitEmpty(),
                          });
    return t;
  }
};

// Read back with encoding/json's key folding: exact key first, else any
// letter case.
template <>
struct fields::Describe<bakery::ManifestFile> {
  static const Struct& Table() {
    using M = bakery::ManifestFile;
    static const Struct t = Struct("ManifestFile", "bakery.ManifestFile",
                                   {
                                       Field<&M::BuildName>("build_name"),
                                       Field<&M::BuildDate>("build_date"),
                                       Field<&M::ArtifactID>("artifact_id"),
                                       Field<&M::BuildTimestamp>("build_timestamp"),
                                       Field<&M::OSName>("os_name"),
                                       Field<&M::OSID>("os_id"),
                                       Field<&M::OSType>("os_type"),
                                       Field<&M::OSVersion>("os_version"),
                                       Field<&M::DiskSize>("disk_size"),
                                       Field<&M::DistroName>("distro_name"),
                                       Field<&M::DistroVersion>("distro_version"),
                                       Field<&M::DistroArch>("distro_arch"),
                                       Field<&M::Firmware>("firmware"),
                                       Field<&M::KubernetesCNISemver>("kubernetes_cni_semver"),
                                       Field<&M::ContainerdVersion>("containerd_version"),
                                       Field<&M::KubernetesSemver>("kubernetes_semver"),
                                       Field<&M::KubernetesSourceType>("kubernetes_source_type"),
                                       Field<&M::KubernetesTypedVersion>("kubernetes_typed_version"),
                                   })
                                   .CaseInsensitive();
    return t;
  }
};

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

std::string valueOr(const std::map<std::string, std::string>& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

// A number as the manifest's messages have always shown it: integers in
// decimal, other numbers with their shortest digits, a ".0" on whole values
// and an exponent of at least two digits outside 1e-4 <= |x| < 1e15
// ("number 1.5", "number 1000.0", "number 1e+21").
std::string numberText(simdjson::dom::element e) {
  using simdjson::dom::element_type;
  if (e.type() == element_type::INT64) return std::to_string(int64_t(e));
  if (e.type() == element_type::UINT64) return std::to_string(uint64_t(e));
  const double d = double(e);
  std::string out = std::signbit(d) ? "-" : "";
  if (d == 0) return out + "0.0";
  const strfmt::Decimal dec = strfmt::ShortestDecimal(d);
  const std::string& digits = dec.digits;
  const int n = dec.point;
  const int k = static_cast<int>(digits.size());
  if (k <= n && n <= 15) return out + digits + std::string(static_cast<size_t>(n - k), '0') + ".0";
  if (0 < n && n <= 15) return out + digits.substr(0, static_cast<size_t>(n)) + "." + digits.substr(static_cast<size_t>(n));
  if (-4 < n && n <= 0) return out + "0." + std::string(static_cast<size_t>(-n), '0') + digits;
  out += digits.substr(0, 1);
  if (k > 1) out += "." + digits.substr(1);
  const int x = n - 1;
  char buf[16];
  std::snprintf(buf, sizeof buf, "e%c%02d", x < 0 ? '-' : '+', x < 0 ? -x : x);
  return out + buf;
}

// encoding/json's wording, with the text of a number that is a number but
// does not fit ("number 1.5 ... of type int64"); the first mismatch ends
// decoding.
class ManifestSource final : public fields::Source {
 public:
  bool OnMismatch(fields::Value& v, const fields::Mismatch& m, const fields::Context& where) override {
    std::string what(fields::JSONTypeWord(v.kind()));
    if (m.badNumber) what += " " + numberText(static_cast<fields::JSONValue&>(v).element());
    if (where.structName().empty() && where.path().empty()) {
      err_ = strfmt::Errorf("json: cannot unmarshal %s into Go value of type %s", what, m.goType);
    } else {
      err_ = strfmt::Errorf("json: cannot unmarshal %s into Go struct field %s of type %s", what, where.FieldName(),
                            m.goType);
    }
    return false;
  }
  errors::Error TakeError() { return std::move(err_); }

 private:
  errors::Error err_;
};

}  // namespace

Result<std::string> MarshalDAXManifest(const DAXManifest& m) {
  std::string out;
  ::json::Writer w(out);
  if (auto err = fields::EncodeJSON(w, m)) return err;
  return out;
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
  m.BuildDate = strfmt::FormatRFC3339(now);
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

  std::string path = fs::Join(artifactsDir, "manifest.json");
  return fs::WriteFileAtomic(path, *data, 0777);
}

Result<ManifestFile> openManifestFile(const std::string& path) {
  auto read = fs::ReadFile(path, fs::kMaxDocumentBytes);
  if (!read) return strfmt::Errorf("failed to read manifest file: %w", read.error());
  std::string text = std::move(*read);

  simdjson::dom::parser parser;
  auto root = ::json::ParseDOM(parser, text);
  if (!root) return strfmt::Errorf("failed to unmarshal manifest: %w", root.error());
  ManifestFile mf;
  ManifestSource src;
  fields::Context c(src);
  fields::JSONValue v(*root);
  if (!fields::Decode(v, mf, c)) return strfmt::Errorf("failed to unmarshal manifest: %w", src.TakeError());
  return mf;
}

}  // namespace bakery
