// Custom OVF properties: the whole release configuration of the distribution
// (add-on packages, OS images, bootstrap template, release, compatibility
// templates, constraints, static resources) packed into property values that
// the platform reads when the OVA is imported. Most values are a document,
// gzip-compressed and base64-encoded, inside a small JSON record, escaped for an
// XML attribute.
#include <zlib.h>

#include <cstdio>
#include <iostream>
#include <regex>

#include <nlohmann/json.hpp>

#include "baker/ova/internal.h"
#include "baker/ova/ova.h"
#include "baker/ovayaml/ovayaml.h"
#include "platform/gotmpl/gotmpl.h"
#include "platform/http/http.h"
#include "platform/json/json.h"
#include "platform/slog/slog.h"
#include "platform/fs/fs.h"
#include "platform/strfmt/strfmt.h"
#include "platform/text/text.h"

namespace ova {

using internal::join;
using internal::readDocument;
using internal::requireString;
using ovayaml::Value;
using ovayaml::YAMLDocument;

namespace {

const char* const kAddonKeyPrefix = "ostrel-system.guest.kubernetes.addons.";
const char* const kStaticResourcesKey = "ostrel-system.kr.addon.staticresources";
const char* const kStaticResourcesFile = "ostrel-system.kr.addon.staticresources.yaml";
const char* const kCloudInitVersion = "22.4.2";

// The compatibility flags of the platform's releases that the compatibility
// templates may mention; this image is compatible with all of them.
const char* const kCompatibilityFlags[] = {"OSTREL_8_0_COMPATIBLE", "OSTREL_8_1_COMPATIBLE", "OSTREL_9_0_COMPATIBLE",
                                           "OSTREL_9_1_COMPATIBLE"};

struct VersionMaps {
  std::string Image;
  std::string K8s;
  std::string CloudInit;
  std::string CoreDNS;
  std::string ETCD;
};

std::string withLineEnd(std::string s) {
  if (s.empty() || s.back() != '\n') s += '\n';
  return s;
}

std::string stem(const std::string& fileName) {
  size_t dot = fileName.rfind('.');
  return dot == std::string::npos ? fileName : fileName.substr(0, dot);
}

Result<std::string> marshal(const nlohmann::ordered_json& v) { return json::Marshal(v); }

// A JSON record around a compressed document, escaped for an XML attribute.
Result<std::string> setInnerData(const std::string& text, const std::string& name, const std::string& version) {
  auto encoded = compressAndBase64Encode(text);
  if (!encoded) return strfmt::Errorf("failed to compress and encode data: %w", encoded.error());
  nlohmann::ordered_json inner;
  inner["name"] = name;
  inner["type"] = "inline";
  inner["version"] = version;
  inner["value"] = *encoded;
  auto data = marshal(inner);
  if (!data) return strfmt::Errorf("failed to marshal inner data: %w", data.error());
  return convertToXML(*data);
}

class CustomOVFProperties {
 public:
  errors::Error Create(const std::string& kubernetesConfigPath, const std::string& metadataFolder,
                       const std::string& customPropertiesPath) {
    if (auto err = SetVersions(kubernetesConfigPath)) return strfmt::Errorf("failed to set versions: %w", err);
    if (auto err = createDAXMetadataOVFProperties(metadataFolder)) {
      return strfmt::Errorf("failed to create DAX metadata OVF properties: %w", err);
    }
    if (auto err = createNonAddonOVFProperties(metadataFolder)) {
      return strfmt::Errorf("failed to create non-addon OVF properties: %w", err);
    }
    if (auto err = createNonAddonDAXConstraintsOVFProperties(metadataFolder)) {
      return strfmt::Errorf("failed to create non-addon DAX Constraints OVF properties: %w", err);
    }
    if (auto err = writePropertiesToFile(customPropertiesPath)) {
      return strfmt::Errorf("failed to write properties to file: %w", err);
    }
    return {};
  }

 private:
  errors::Error SetVersions(const std::string& path) {
    auto data = fs::ReadFile(path, fs::kMaxDocumentBytes);
    if (!data) return strfmt::Errorf("failed to read kubernetes config: %w", data.error());
    auto doc = json::Parse(*data);
    errors::Error decodeErr;
    if (!doc) {
      decodeErr = doc.error();
    } else if (!doc->is_object()) {
      decodeErr = strfmt::Errorf("json: cannot unmarshal %s into Go value of type map[string]string", jsonKind(*doc));
    } else {
      for (const auto& [k, v] : doc->items()) {
        if (!v.is_string() && !v.is_null()) {
          decodeErr = strfmt::Errorf("json: cannot unmarshal %s into Go value of type string", jsonKind(v));
          break;
        }
      }
    }
    if (decodeErr) return strfmt::Errorf("failed to unmarshal kubernetes config: %w", decodeErr);
    auto get = [&](const char* key) -> std::string {
      auto it = doc->find(key);
      return it != doc->end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    versions_.Image = get("image_version");
    versions_.K8s = get("kubernetes");
    versions_.CloudInit = kCloudInitVersion;
    versions_.CoreDNS = get("coredns");
    versions_.ETCD = get("etcd");
    return {};
  }

  static const char* jsonKind(const nlohmann::json& v) {
    if (v.is_object()) return "object";
    if (v.is_array()) return "array";
    if (v.is_boolean()) return "bool";
    if (v.is_number()) return "number";
    return "string";
  }

  // Stores add-on, bootstrap-template and release entries: a key of 63
  // characters or more is not a valid property key for the platform and is
  // left out.
  void storeValidated(const std::string& key, std::string value) {
    if (key.size() < 63) properties_[key] = std::move(value);
  }

  struct KRData {
    std::string version;
    std::string apiVersion;
  };

  Result<KRData> fetchKRData(const std::string& configFolder) {
    std::string path = join(configFolder, "KubernetesRelease.yml");
    auto doc = readDocument(path);
    if (!doc) {
      std::cout << strfmt::Sprintf("failed to read KR file: %v", doc.error()) << std::flush;
      path = join(configFolder, "KavinaKubernetesRelease.yml");
      doc = readDocument(path);
      if (!doc) return strfmt::Errorf("failed to read ZEV file: %w", doc.error());
    }
    auto version = requireString(*doc, path, {"spec", "version"});
    if (!version) return version.error();
    auto apiVersion = requireString(*doc, path, {"apiVersion"});
    if (!apiVersion) return apiVersion.error();
    return KRData{*version, *apiVersion};
  }

  static std::string searchWord(const std::string& packagePath) {
    if (packagePath.find("pv-csi") != std::string::npos) return "csi";
    std::string name = internal::baseName(packagePath);
    name = name.substr(0, name.find('.'));
    static const std::regex nonAlnum("[^A-Za-z0-9]+");
    return std::regex_replace(name, nonAlnum, "");
  }

  errors::Error createDAXMetadataOVFProperties(const std::string& metadataFolder) {
    // Add-on packages: one folder each.
    std::vector<std::string> packages;
    {
      auto entries = internal::readDir(join(metadataFolder, "packages"));
      if (!entries) {
        return strfmt::Errorf("failed to fetch addon packages: %w",
                              strfmt::Errorf("failed to read packages directory: %w", entries.error()));
      }
      for (const auto& e : *entries) {
        if (e.isDir) packages.push_back(join(join(metadataFolder, "packages"), e.name));
      }
    }
    // Each configuration document goes with the first package whose search
    // word its name contains; the others stand alone.
    const std::string configFolder = join(metadataFolder, "config");
    auto entries = internal::readDir(configFolder);
    if (!entries) return strfmt::Errorf("failed to read config directory: %w", entries.error());
    std::vector<std::string> words;
    for (const auto& p : packages) words.push_back(searchWord(p));
    for (const auto& e : *entries) {
      if (e.isDir) continue;  // the folder holds documents only
      const std::string entryPath = join(configFolder, e.name);
      const std::string lowered = text::ToLowerASCII(e.name);
      bool matched = false;
      for (size_t i = 0; i < packages.size(); ++i) {
        if (lowered.find(words[i]) != std::string::npos) {
          configDataList_[packages[i]] = entryPath;
          matched = true;
          break;
        }
      }
      if (!matched) configDataList_[e.name] = entryPath;
    }
    auto kr = fetchKRData(configFolder);
    if (!kr) return strfmt::Errorf("failed to fetch KR data: %w", kr.error());

    for (const auto& pkg : packages) {
      std::string text;
      YAMLDocument merged;
      if (auto err = fetchFileContents(pkg, &text, &merged)) {
        return strfmt::Errorf("failed to fetch file contents for %s: %w", pkg, err);
      }
      if (auto err = appendAddonConfig(pkg, &text)) {
        return strfmt::Errorf("failed to append addon config for %s: %w", pkg, err);
      }
      std::string addonName = internal::baseName(pkg);
      addonName = addonName.substr(0, addonName.find('.'));
      auto version = requireString(merged, "add-on package " + pkg, {"spec", "version"});
      if (!version) return version.error();
      auto inner = setInnerData(text, addonName, *version);
      if (!inner) return strfmt::Errorf("failed to set inner data for %s: %w", addonName, inner.error());
      // The platform limits property keys; this add-on's full name does not fit.
      std::string keyName = addonName == "guest-cluster-auth-service" ? "gc-auth-service" : addonName;
      storeValidated(kAddonKeyPrefix + keyName, std::move(*inner));
    }

    nlohmann::ordered_json osImages = nlohmann::ordered_json::array();
    for (const auto& [entryName, path] : configDataList_) {
      auto m = ovayaml::NewYAMLManager(path);
      if (!m) return strfmt::Errorf("failed to read file %s: %w", path, m.error());
      auto doc = m->parse();
      if (!doc) return strfmt::Errorf("failed to read file %s: %w", path, doc.error());
      const std::string& content = m->Content;
      if (entryName.find("OSImage") != std::string::npos) {
        slog::Info(strfmt::Sprintf("Printing OSImage:\n%s", content));
        auto name = requireString(*doc, path, {"metadata", "name"});
        if (!name) return name.error();
        auto encoded = compressAndBase64Encode(content);
        if (!encoded) return encoded.error();
        nlohmann::ordered_json osi;
        osi["name"] = *name;
        osi["value"] = *encoded;
        osImages.push_back(std::move(osi));
      } else if (entryName.find("ClusterBootstrapTemplate") != std::string::npos) {
        auto name = requireString(*doc, path, {"metadata", "name"});
        if (!name) return name.error();
        auto inner = setInnerData(content, *name, kr->version);
        if (!inner) return strfmt::Errorf("failed to set inner data for %s: %w", "zev.cbt", inner.error());
        storeValidated(strfmt::Sprintf("ostrel-system.%s", "zev.cbt"), std::move(*inner));
      } else {
        auto kind = requireString(*doc, path, {"kind"});
        if (!kind) return kind.error();
        bool isRelease = (kr->apiVersion == "kubernetes.ostrel.com/v1alpha1" && *kind == "KubernetesRelease") ||
                         (kr->apiVersion == "run.kavina.ostrel.com/v1alpha3" && *kind == "KavinaKubernetesRelease");
        if (!isRelease) continue;
        auto name = requireString(*doc, path, {"metadata", "name"});
        if (!name) return name.error();
        auto inner = setInnerData(content, *name, kr->version);
        if (!inner) return strfmt::Errorf("failed to set inner data for %s: %w", "zev", inner.error());
        storeValidated(strfmt::Sprintf("ostrel-system.%s", "zev"), std::move(*inner));
      }
    }
    if (!osImages.empty()) {
      auto data = marshal(osImages);
      if (!data) return strfmt::Errorf("failed to marshal OSI images list: %w", data.error());
      properties_["ostrel-system.zev.osi"] = convertToXML(*data);
    }
    return {};
  }

  errors::Error fetchFileContents(const std::string& pkg, std::string* text, YAMLDocument* merged) {
    auto entries = internal::readDir(pkg);
    if (!entries) return strfmt::Errorf("failed to read addon package directory: %w", entries.error());
    for (const auto& e : *entries) {
      if (e.isDir) continue;
      const std::string path = join(pkg, e.name);
      auto data = fs::ReadFile(path, fs::kMaxDocumentBytes);
      if (!data) return strfmt::Errorf("failed to read file %s: %w", path, data.error());
      std::string content = withLineEnd(std::move(*data));
      *text += "---\n" + content;
      if (e.name.find("metadata") == std::string::npos) {
        auto doc = ovayaml::DecodeFirstDocument(content);
        if (!doc) return strfmt::Errorf("failed to unmarshal YAML from %s: %w", e.name, doc.error());
        for (auto& [k, v] : *doc) (*merged)[k] = std::move(v);
      }
    }
    return {};
  }

  errors::Error appendAddonConfig(const std::string& pkg, std::string* text) {
    auto it = configDataList_.find(pkg);
    if (it == configDataList_.end()) return {};
    std::string path = it->second;
    configDataList_.erase(it);
    auto data = fs::ReadFile(path, fs::kMaxDocumentBytes);
    if (!data) return strfmt::Errorf("failed to read config file %s: %w", path, data.error());
    *text += "---\n" + withLineEnd(std::move(*data));
    return {};
  }

  Result<std::string> substituteData(const std::string& templateText, const std::string& releaseVersion) const {
    std::vector<std::pair<std::string, std::string>> vars;
    for (const char* flag : kCompatibilityFlags) vars.emplace_back(flag, "true");
    vars.emplace_back("IMAGE_VERSION", versions_.Image);
    vars.emplace_back("CLOUD_INIT_VERSION", versions_.CloudInit);
    vars.emplace_back("ETCD_VERSION", text::ReplaceAll(versions_.ETCD, "+", "_"));
    vars.emplace_back("COREDNS_VERSION", text::ReplaceAll(versions_.CoreDNS, "+", "_"));
    vars.emplace_back("KUBERNETES_VERSION", versions_.K8s);
    vars.emplace_back("DIST_VERSION", releaseVersion);
    std::string text = templateText;
    for (const auto& [name, value] : vars) text = text::ReplaceAll(text, "${" + name + "}", value);
    auto parsed = json::Parse(text);
    if (!parsed) return strfmt::Errorf("failed to unmarshal substituted data: %w", parsed.error());
    auto out = json::Marshal(*parsed);
    if (!out) return strfmt::Errorf("failed to marshal JSON: %w", out.error());
    return *out;
  }

  errors::Error createNonAddonOVFProperties(const std::string& metadataFolder) {
    auto kr = fetchKRData(join(metadataFolder, "config"));
    if (!kr) return strfmt::Errorf("failed to fetch KR data: %w", kr.error());
    for (const char* file : {"ostrel-system.guest.kubernetes.distribution.image.version.json",
                             "ostrel-system.compatibilityoffering.json"}) {
      const std::string path = join(join(metadataFolder, "compatibility"), file);
      if (!internal::pathExists(path)) continue;
      auto data = fs::ReadFile(path, fs::kMaxDocumentBytes);
      if (!data) return strfmt::Errorf("failed to read file %s: %w", path, data.error());
      auto substituted = substituteData(*data, kr->version);
      if (!substituted) return strfmt::Errorf("failed to substitute data: %w", substituted.error());
      properties_[stem(file)] = convertToXML(*substituted);
    }
    return {};
  }

  errors::Error createNonAddonDAXConstraintsOVFProperties(const std::string& metadataFolder) {
    auto kr = fetchKRData(join(metadataFolder, "config"));
    if (!kr) return strfmt::Errorf("failed to fetch KR data: %w", kr.error());
    const std::string dir = join(metadataFolder, "daxconstraints");
    if (!internal::pathExists(dir)) {
      std::cout << "not found daxconstraints directory\n" << std::flush;
    } else {
      auto entries = internal::readDir(dir);
      if (!entries) {
        return strfmt::Errorf("failed to get DAX constraint files from directory: %s, err: %w", dir, entries.error());
      }
      for (const auto& e : *entries) {
        if (e.name.size() < 5 || e.name.compare(e.name.size() - 5, 5, ".json") != 0) continue;
        const std::string path = join(dir, e.name);
        std::cout << path << "\n" << std::flush;
        if (!internal::pathExists(path)) {
          std::cout << strfmt::Sprintf("Couldn't find/read file: %s\n", path) << std::flush;
          continue;
        }
        auto data = fs::ReadFile(path, fs::kMaxDocumentBytes);
        if (!data) return strfmt::Errorf("failed to read file %s: %w", path, data.error());
        auto encoded = compressAndBase64Encode(*data);
        if (!encoded) return strfmt::Errorf("failed to compress and encode data: %w", encoded.error());
        properties_[stem(e.name)] = convertToXML(*encoded);
      }
    }

    const std::string staticPath = join(join(metadataFolder, "static-resources"), kStaticResourcesFile);
    if (!internal::pathExists(staticPath)) {
      std::cout << strfmt::Sprintf("Couldn't find/read file: %s\n", staticPath) << std::flush;
      return {};
    }
    auto m = ovayaml::NewYAMLManager(staticPath);
    if (!m) return strfmt::Errorf("failed to read staticResourcesFile file: %s", staticPath);
    auto docs = m->UnmarshalYAMLDocuments();
    if (!docs) return strfmt::Errorf("failed decode file %s: %w", staticPath, docs.error());
    auto text = ovayaml::MarshalYAMLDocuments(*docs);
    if (!text) return strfmt::Errorf("failed decode file %s: %w", staticPath, text.error());
    auto inner = setInnerData(*text, "staticresources", kr->version);
    if (!inner) return strfmt::Errorf("failed to set inner data for %s: %w", "staticresources", inner.error());
    properties_[kStaticResourcesKey] = std::move(*inner);
    return {};
  }

  errors::Error writePropertiesToFile(const std::string& path) const {
    nlohmann::json obj = nlohmann::json::object();
    for (const auto& [k, v] : properties_) obj[k] = v;
    auto data = json::Marshal(obj);
    if (!data) return strfmt::Errorf("failed to marshal custom OVF properties: %w", data.error());
    return fs::WriteFileAtomic(path, *data, 0644);
  }

  VersionMaps versions_;
  std::map<std::string, std::string> properties_;
  std::map<std::string, std::string> configDataList_;
};

}  // namespace

Result<std::string> compressAndBase64Encode(std::string_view text) {
  // gzip at the default level with a bare header: no name, no comment,
  // modification time 0, operating system 255 ("unknown"), so that the same
  // document always gives the same bytes.
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return strfmt::Errorf("failed to %s: %w", "write to gzip", errors::New("zlib: cannot initialise deflate"));
  }
  gz_header header{};
  header.os = 255;
  header.time = 0;
  deflateSetHeader(&zs, &header);
  std::string out;
  out.resize(deflateBound(&zs, static_cast<uLong>(text.size())) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int r = deflate(&zs, Z_FINISH);
  if (r != Z_STREAM_END) {
    deflateEnd(&zs);
    return strfmt::Errorf("failed to %s: %w", "close gzip writer", errors::New(strfmt::Sprintf("zlib error %d", r)));
  }
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return text::Base64Encode(out);
}

std::string convertToXML(std::string_view text) { return text::ReplaceAll(gotmpl::HTMLEscapeString(text), "&#34;", "&quot;"); }

errors::Error CreateOVFProperties(const std::string& kubernetesConfigPath, const std::string& metadataFolder,
                                  const std::string& customPropertiesPath) {
  CustomOVFProperties builder;
  return builder.Create(kubernetesConfigPath, metadataFolder, customPropertiesPath);
}

}  // namespace ova
