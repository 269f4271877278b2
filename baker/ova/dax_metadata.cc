// The release configuration update: before the configuration is packed into
// the OVA, the release, its OS images, its bootstrap template and its add-ons
// are renamed after the suffix of the new image's name, and the image's
// artifacts directory must carry one of the new OS image names.
#include <algorithm>
#include <cctype>

#include "baker/cache/cache.h"
#include "baker/ova/internal.h"
#include "baker/ova/ova.h"
#include "baker/ovayaml/ovayaml.h"
#include "platform/fs/fs.h"
#include "platform/strfmt/strfmt.h"
#include "platform/text/text.h"

namespace ova {

using internal::join;
using internal::lookup;
using internal::readDocument;
using internal::requireString;
using ovayaml::Value;
using ovayaml::YAMLDocument;

namespace {

const char* const kStaticResourcesFile = "ostrel-system.kr.addon.staticresources.yaml";

// The text without its last "-"-separated piece (whole when it has no "-").
std::string withoutLastPiece(const std::string& s) {
  size_t d = s.rfind('-');
  return d == std::string::npos ? s : s.substr(0, d);
}

bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

errors::Error walkConfig(const std::string& dir, const std::string& suffix, FolderInventory* inv) {
  auto entries = internal::readDir(dir);
  if (!entries) return entries.error();
  for (const auto& e : *entries) {
    std::string path = join(dir, e.name);
    if (e.isDir) {
      if (auto err = walkConfig(path, suffix, inv)) return err;
      continue;
    }
    if (path.find(".git") != std::string::npos) continue;
    auto doc = readDocument(path);
    if (!doc) return doc.error();
    auto kind = requireString(*doc, path, {"kind"});
    if (!kind) return kind.error();
    if (*kind == "OSImage") {
      inv->osImagePaths.push_back(path);
    } else if (*kind == "KubernetesRelease" || *kind == "KavinaKubernetesRelease") {
      auto k8s = requireString(*doc, path, {"spec", "kubernetes", "version"});
      if (!k8s) return k8s.error();
      auto name = requireString(*doc, path, {"metadata", "name"});
      if (!name) return name.error();
      auto version = requireString(*doc, path, {"spec", "version"});
      if (!version) return version.error();
      inv->releasePath = path;
      inv->kubernetesVersionName = text::ReplaceAll(*k8s, "+", "---");
      inv->oldReleaseName = *name;
      inv->newReleaseVersion = formatName(suffix, {withoutLastPiece(*version)});
    } else if (*kind == "ClusterBootstrapTemplate") {
      inv->bootstrapTemplatePath = path;
    } else if (!contains(inv->otherPaths, path)) {
      inv->otherPaths.push_back(path);
    }
  }
  return {};
}

Result<std::string> generateOSName(const YAMLDocument& doc, const std::string& path, const std::string& suffix,
                                   const std::string& kubernetesVersionName) {
  const Value* os = lookup(doc, {"spec", "os"});
  if (os == nullptr || !os->IsMap()) return strfmt::Errorf("%s: spec.os is missing or not a mapping", path);
  auto name = requireString(doc, path, {"spec", "os", "name"});
  if (!name) return name.error();
  auto version = requireString(doc, path, {"spec", "os", "version"});
  if (!version) return version.error();
  auto arch = requireString(doc, path, {"spec", "os", "arch"});
  if (!arch) return arch.error();
  return formatName(suffix, {*name, text::ReplaceAll(*version, ".", ""), *arch, kubernetesVersionName});
}

errors::Error checkOVAFile(const std::string& artifactsDir, const std::string& generatedName) {
  auto entries = internal::readDir(artifactsDir);
  if (!entries) return entries.error();
  const std::string ova = generatedName + ".ova";
  for (const auto& e : *entries) {
    if (e.name == ova) return strfmt::Errorf("OVA %s already exists in the OVA folder", ova);
  }
  return {};
}

errors::Error updateOSImageFile(const std::string& path, const std::string& generatedName) {
  auto m = ovayaml::NewYAMLManager(path);
  if (!m) return m.error();
  if (auto err = m->SetNestedField({"metadata", "name"}, Value(generatedName))) return err;
  return m->SetNestedField({"spec", "image", "ref", "name"}, Value(generatedName));
}

Result<std::vector<std::string>> updateOSImage(const FolderInventory& inv, const std::string& osImageName,
                                               const std::string& suffix, const std::string& artifactsDir) {
  std::vector<std::string> names;
  for (const auto& path : inv.osImagePaths) {
    auto doc = readDocument(path);
    if (!doc) return doc.error();
    auto name = generateOSName(*doc, path, suffix, inv.kubernetesVersionName);
    if (!name) return name.error();
    names.push_back(*name);
    if (text::ToLowerASCII(*name).find(text::ToLowerASCII(osImageName)) != std::string::npos) {
      if (auto err = checkOVAFile(artifactsDir, *name)) return err;
    }
    if (auto err = updateOSImageFile(path, *name)) return strfmt::Errorf("failed to update OSImage %s: %w", path, err);
  }
  return names;
}

bool validateOSImageNameMatch(const std::string& artifactsDir, const std::vector<std::string>& names) {
  for (const auto& n : names) {
    if (artifactsDir.size() >= n.size() && artifactsDir.compare(artifactsDir.size() - n.size(), n.size(), n) == 0) {
      return true;
    }
  }
  return false;
}

errors::Error updateDAXFile(const std::string& path, const std::string& newName, const std::string& newVersion,
                            const std::vector<std::string>& osImageNames) {
  auto m = ovayaml::NewYAMLManager(path);
  if (!m) return strfmt::Errorf("failed to update DAX %s: %w", path, m.error());
  if (auto err = m->SetNestedField({"metadata", "name"}, Value(newName))) return err;
  if (auto err = m->SetNestedField({"spec", "version"}, Value(newVersion))) return err;
  ovayaml::List images;
  for (const auto& n : osImageNames) images.push_back(Value(YAMLDocument{{"name", Value(n)}}));
  return m->SetNestedField({"spec", "osImages"}, Value(std::move(images)));
}

errors::Error updateCBTFile(const std::string& path, const std::string& newName, const std::string& oldName) {
  auto m = ovayaml::NewYAMLManager(path);
  if (!m) return strfmt::Errorf("failed to update CBT file %s: %w", path, m.error());
  if (auto err = m->SetNestedField({"metadata", "name"}, Value(newName))) return err;
  for (const char* key : {"cni", "cpi", "csi", "deplo"}) {
    std::vector<std::string> keys{"spec", key, "valuesFrom", "providerRef", "name"};
    auto v = m->GetNestedField(keys);
    if (!v || !v->IsString()) {
      return strfmt::Errorf("%s: spec.%s.valuesFrom.providerRef.name is missing or not a string", path, key);
    }
    if (auto err = m->SetNestedField(keys, Value(text::ReplaceAll(v->AsString(), oldName, newName)))) return err;
  }
  auto packages = m->GetNestedField({"spec", "additionalPackages"});
  if (packages && packages->IsList()) {
    ovayaml::List list = packages->AsList();
    for (auto& item : list) {
      if (!item.IsMap()) continue;
      auto vf = item.AsMap().find("valuesFrom");
      if (vf == item.AsMap().end() || !vf->second.IsMap()) continue;
      auto ref = vf->second.AsMap().find("secretRef");
      if (ref == vf->second.AsMap().end() || !ref->second.IsString()) continue;
      ref->second = Value(text::ReplaceAll(ref->second.AsString(), oldName, newName));
    }
    if (auto err = m->SetNestedField({"spec", "additionalPackages"}, Value(std::move(list)))) return err;
  }
  return {};
}

errors::Error writeDocuments(const std::string& path, const std::vector<YAMLDocument>& docs) {
  auto text = ovayaml::MarshalYAMLDocuments(docs);
  if (!text) return text.error();
  return fs::WriteFileAtomic(path, *text, 0644);
}

errors::Error updateAddonConfig(const std::string& path, const std::string& oldName, const std::string& newName) {
  auto m = ovayaml::NewYAMLManager(path);
  if (!m) return m.error();
  auto docs = m->UnmarshalYAMLDocuments();
  if (!docs) return docs.error();
  for (auto& doc : *docs) {
    auto meta = doc.find("metadata");
    if (meta == doc.end() || !meta->second.IsMap()) continue;
    auto name = meta->second.AsMap().find("name");
    if (name == meta->second.AsMap().end() || !name->second.IsString()) continue;
    name->second = Value(text::ReplaceAll(name->second.AsString(), oldName, newName));
  }
  return writeDocuments(path, *docs);
}

}  // namespace

std::string formatName(const std::string& suffix, const std::vector<std::string>& parts) {
  std::string base;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) base += '-';
    base += parts[i];
  }
  if (suffix.empty()) return base;
  int64_t n = std::min<int64_t>(static_cast<int64_t>(suffix.size()), 62 - static_cast<int64_t>(base.size()));
  if (n <= 0) return base;
  return base + "-" + suffix.substr(0, static_cast<size_t>(n));
}

void DAXMetadata::InitializeDefaultPaths() {
  // The distribution image is unpacked under cache/kubernetes on Windows hosts
  // (real or emulated), which is where this program runs.
  const std::string base = cache::Kubernetes;
  DAXMetadataPath = join(base, "metadata");
  KubernetesConfigPath = join(DAXMetadataPath, "kubernetes_config.json");
  CustomOVFPropertiesPath = join(base, "custom_ovf_properties.json");
}

DAXMetadata NewDAXMetadata() {
  DAXMetadata m;
  m.InitializeDefaultPaths();
  return m;
}

Result<FolderInventory> configFolderWalk(const std::string& metadataFolder, const std::string& suffix) {
  FolderInventory inv;
  const std::string root = join(metadataFolder, "config");
  errors::Error err;
  if (!internal::pathExists(root)) {
    err = strfmt::PathError("lstat", root, ENOENT);
  } else {
    err = walkConfig(root, suffix, &inv);
  }
  if (err) return strfmt::Errorf("failed to walk config directory: %w", err);
  if (!inv.oldReleaseName.empty()) inv.newReleaseName = formatName(suffix, {withoutLastPiece(inv.oldReleaseName)});
  const std::string staticResources = join(join(metadataFolder, "static-resources"), kStaticResourcesFile);
  if (internal::pathExists(staticResources)) inv.staticResourcesPath = staticResources;
  return inv;
}

errors::Error updateStaticResourcesFile(const std::string& path, const std::string& oldName,
                                        const std::string& newName, const std::string& newVersion) {
  auto m = ovayaml::NewYAMLManager(path);
  if (!m) return m.error();
  auto docs = m->UnmarshalYAMLDocuments();
  if (!docs) return docs.error();
  const std::string trimmed(text::TrimSpace(newVersion));
  std::string v = trimmed;
  if (!v.empty() && v[0] == 'v') v.erase(0, 1);
  const std::string b = v.substr(0, v.find('+'));
  for (auto& doc : *docs) {
    doc = ovayaml::ReplaceStringInDoc(Value(doc), oldName, newName).AsMap();
    auto kind = doc.find("kind");
    if (kind == doc.end() || !kind->second.IsString() || kind->second.AsString() != "AddonRelease") continue;
    auto meta = doc.find("metadata");
    if (meta != doc.end() && meta->second.IsMap()) {
      auto name = meta->second.AsMap().find("name");
      if (name != meta->second.AsMap().end() && name->second.IsString()) {
        const std::string& n = name->second.AsString();
        size_t first = n.find("---");
        if (first != std::string::npos) {
          size_t next = n.find("---", first + 3);
          std::string piece = n.substr(first + 3, next == std::string::npos ? std::string::npos : next - first - 3);
          if (piece.find(b) != std::string::npos) {
            name->second = Value(n.substr(0, first) + "---" + text::ReplaceAll(trimmed, "+", "-"));
          }
        }
      }
    }
    auto spec = doc.find("spec");
    if (spec != doc.end() && spec->second.IsMap()) {
      auto& s = spec->second.AsMap();
      s["kubernetesVersionConstraints"] = Value("=" + v);
      auto ver = s.find("version");
      if (ver != s.end() && ver->second.IsString() && ver->second.AsString().find(b) != std::string::npos) {
        ver->second = Value(v);
      }
    }
  }
  return writeDocuments(path, *docs);
}

errors::Error updateDAXMetadata(const std::string& osImageName, const std::string& metadataFolder,
                                const std::string& suffix, const std::string& artifactsDir) {
  auto inv = configFolderWalk(metadataFolder, suffix);
  if (!inv) return strfmt::Errorf("failed to read config folder: %w", inv.error());
  auto names = updateOSImage(*inv, osImageName, suffix, artifactsDir);
  if (!names) return strfmt::Errorf("failed to update OSImage files: %w", names.error());
  if (!validateOSImageNameMatch(artifactsDir, *names)) {
    return errors::New("OSImage name does not match the OVA destination folder name");
  }
  if (auto err = updateDAXFile(inv->releasePath, inv->newReleaseName, inv->newReleaseVersion, *names)) {
    return strfmt::Errorf("failed to update DAX file: %w", err);
  }
  if (auto err = updateCBTFile(inv->bootstrapTemplatePath, inv->newReleaseName, inv->oldReleaseName)) {
    return strfmt::Errorf("failed to update CBT file: %w", err);
  }
  for (const auto& path : inv->otherPaths) {
    if (auto err = updateAddonConfig(path, inv->oldReleaseName, inv->newReleaseName)) {
      return strfmt::Errorf("failed to update addon config %s: %w", path, err);
    }
  }
  if (!inv->staticResourcesPath.empty()) {
    if (auto err = updateStaticResourcesFile(inv->staticResourcesPath, inv->oldReleaseName, inv->newReleaseName,
                                             inv->newReleaseVersion)) {
      return strfmt::Errorf("failed to update static resources file: %w", err);
    }
  }
  return {};
}

}  // namespace ova
