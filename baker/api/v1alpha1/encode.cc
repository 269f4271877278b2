#include <nlohmann/json.hpp>

#include "baker/api/v1alpha1/scheme.h"
#include "platform/json/json.h"

namespace v1alpha1 {

namespace {

using ojson = nlohmann::ordered_json;

// Writes the key unless `omitEmpty` and the value is empty.
void put(ojson& o, const char* key, const std::string& v, bool omitEmpty = false) {
  if (!omitEmpty || !v.empty()) o[key] = v;
}

template <typename T, typename F>
void putList(ojson& o, const char* key, const std::vector<T>& items, bool omitEmpty, F each) {
  if (omitEmpty && items.empty()) return;
  ojson arr = ojson::array();
  for (const auto& item : items) arr.push_back(each(item));
  o[key] = std::move(arr);
}

ojson strings(const std::vector<std::string>& v) {
  ojson arr = ojson::array();
  for (const auto& s : v) arr.push_back(s);
  return arr;
}

ojson package(const Package& p) {
  ojson o = ojson::object();
  put(o, "name", p.name);
  put(o, "version", p.version, true);
  return o;
}

ojson metadata(const ObjectMeta& m) {
  ojson o = ojson::object();
  put(o, "name", m.name, true);
  put(o, "generateName", m.generateName, true);
  put(o, "namespace", m.namespace_, true);
  put(o, "uid", m.uid, true);
  put(o, "resourceVersion", m.resourceVersion, true);
  if (m.generation != 0) o["generation"] = m.generation;
  if (!m.labels.empty()) o["labels"] = m.labels;
  if (!m.annotations.empty()) o["annotations"] = m.annotations;
  if (!m.finalizers.empty()) o["finalizers"] = strings(m.finalizers);
  return o;
}

ojson repositories(const RepositorySpec& r) {
  ojson o = ojson::object();
  putList(o, "repomds", r.repomds, true, [](const Repomd& m) {
    ojson x = ojson::object();
    put(x, "name", m.name);
    put(x, "baseURL", m.baseURL);
    if (m.enabled) x["enabled"] = *m.enabled;
    if (m.sslVerify) x["sslVerify"] = true;
    if (m.priority != 0) x["priority"] = m.priority;
    put(x, "snapshot", m.snapshot, true);
    if (m.skipMdFilelists) x["skipMdFilelists"] = true;
    return x;
  });
  putList(o, "debs", r.debs, true, [](const Deb& d) {
    ojson x = ojson::object();
    put(x, "name", d.name);
    put(x, "url", d.url);
    x["suites"] = strings(d.suites);
    x["components"] = strings(d.components);
    return x;
  });
  putList(o, "nugets", r.nugets, true, [](const NuGet& n) {
    ojson x = ojson::object();
    put(x, "name", n.name);
    put(x, "location", n.location);
    return x;
  });
  put(o, "customRepoLifecycle", r.customRepoLifecycle, true);
  put(o, "baseRepoLifecycle", r.baseRepoLifecycle, true);
  return o;
}

ojson spec(const Spec& s) {
  ojson o = ojson::object();
  ojson os = ojson::object();
  put(os, "name", s.osSpec.name);
  put(os, "version", s.osSpec.version);
  put(os, "image", s.osSpec.image);
  put(os, "gtoolsPath", s.osSpec.gtoolsPath);
  put(os, "virtualSwitch", s.osSpec.virtualSwitch, true);
  o["osSpec"] = std::move(os);
  o["kubernetesSpec"] = ojson{{"image", s.kubernetesSpec.image}};
  if (s.packages) {
    ojson p = ojson::object();
    putList(p, "present", s.packages->present, false, package);
    putList(p, "absent", s.packages->absent, true, package);
    o["packages"] = std::move(p);
  }
  if (s.repositorySpec) o["repositorySpec"] = repositories(*s.repositorySpec);
  putList(o, "services", s.services, true, [](const ServiceOpts& v) {
    ojson x = ojson::object();
    put(x, "name", v.name);
    put(x, "status", v.status);
    put(x, "mask", v.mask, true);
    if (v.override_) x["override"] = true;
    return x;
  });
  putList(o, "sysctls", s.sysctls, true, [](const Sysctl& v) { return ojson{{"key", v.key}, {"value", v.value}}; });
  putList(o, "kernelParameters", s.kernelParameters, true,
          [](const KernelParameter& v) { return ojson{{"name", v.name}, {"value", v.value}}; });
  putList(o, "windowsRegistries", s.windowsRegistries, true, [](const WindowsRegistry& v) {
    ojson x = ojson::object();
    put(x, "key", v.key);
    put(x, "name", v.name);
    put(x, "type", v.type);
    put(x, "stringValue", v.stringValue, true);
    x["integerValue"] = v.integerValue;
    return x;
  });
  if (s.customOVFProperties) o["customOVFProperties"] = ojson{{"vmx", ojson{{"version", s.customOVFProperties->vmx.version}}}};
  if (s.windowsProperties) {
    ojson w = ojson::object();
    put(w, "productKey", s.windowsProperties->productKey, true);
    putList(w, "localAccounts", s.windowsProperties->localAccounts, true, [](const WindowsLocalAccount& a) {
      ojson x = ojson::object();
      put(x, "name", a.name);
      put(x, "password", a.password);
      put(x, "description", a.description, true);
      put(x, "displayName", a.displayName, true);
      put(x, "group", a.group, true);
      return x;
    });
    o["windowsProperties"] = std::move(w);
  }
  if (s.diskSize) o["diskSize"] = s.diskSize->String();
  return o;
}

}  // namespace

std::string EncodeJSON(const Image& image) {
  ojson o = ojson::object();
  put(o, "apiVersion", image.apiVersion, true);
  put(o, "kind", image.kind, true);
  ojson meta = metadata(image.metadata);
  if (!meta.empty()) o["metadata"] = std::move(meta);
  o["spec"] = spec(image.spec);
  // Go's json.Marshal form; there are no floats, so nothing can fail. Invalid
  // UTF-8 comes out as \ufffd rather than being refused.
  return json::Marshal(o).value();
}

}  // namespace v1alpha1
