#include "baker/bakery/wmi/install.h"

#include <algorithm>
#include <cctype>
#include <sstream>

#include <nlohmann/json.hpp>

#include "baker/bakery/wmi/disk/storage.h"
#include "baker/bakery/wmi/interrupt.h"
#include "baker/bakery/wmi/ociimage/ociimage.h"
#include "baker/bakery/wmi/settings.h"
#include "baker/bakery/wmi/templates.h"
#include "baker/cache/cache.h"
#include "baker/file/file.h"
#include "baker/toolrun/toolrun.h"
#include "platform/gotmpl/gotmpl.h"
#include "platform/http/http.h"
#include "platform/json/json.h"
#include "platform/progress/progress.h"
#include "platform/slog/slog.h"
#include "platform/strfmt/strfmt.h"
#include "platform/text/text.h"
#include "platform/winhost/backend.h"
#include "platform/xml/xml.h"

namespace wmi {

namespace {

constexpr uint32_t kDirMode = 0755;
constexpr uint32_t kFileMode = 0644;

winhost::FileSystem& hostFiles() { return winhost::DefaultHost().Files(); }

// A path below the target root: join("T:\\", "k\\bin") = "T:\\k\\bin".
std::string join(const std::string& dir, const std::string& name) {
  if (!dir.empty() && (dir.back() == '\\' || dir.back() == '/')) return dir + name;
  return dir + "\\" + name;
}

// A path in the work cache's unpacked distribution image.
std::string distPath(const std::string& relative) { return cache::Kubernetes + "/" + relative; }

bool isHTTPAddress(const std::string& path) {
  const std::string lower = text::ToLowerASCII(path.substr(0, 8));
  return lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0;
}

// Streams the body of `url` into the host file `dest`.
errors::Error download(const std::string& url, const std::string& dest) {
  auto out = hostFiles().Create(dest, kFileMode);
  if (!out) return out.error();
  http::Client client;
  http::Request req;
  req.url = url;
  errors::Error writeErr;
  int status = 0;
  req.onHeaders = [&status](int s, const http::Headers&) { status = s; };
  req.onBody = [&](std::string_view chunk) {
    if (status != 200) return true;  // an error page: read and dropped
    writeErr = (*out)->Write(chunk);
    return !writeErr;
  };
  auto resp = client.Do(req);
  if (writeErr) return writeErr;
  if (!resp) return resp.error();
  if (resp->status != 200) return strfmt::Errorf("unexpected HTTP status %d", resp->status);
  return (*out)->Close();
}

// Decodes kubernetes_config.json: one object whose values are all strings.
Result<ComponentVersions> decodeComponentVersions(const std::string& text) {
  auto doc = json::Parse(text);
  if (!doc) return doc.error();
  auto typeWord = [](const nlohmann::json& v) -> std::string {
    if (v.is_object()) return "object";
    if (v.is_array()) return "array";
    if (v.is_string()) return "string";
    if (v.is_number()) return "number";
    if (v.is_boolean()) return "bool";
    return "null";
  };
  if (doc->is_null()) return ComponentVersions{};
  if (!doc->is_object()) {
    return strfmt::Errorf("json: cannot unmarshal %s into Go value of type map[string]string", typeWord(*doc));
  }
  ComponentVersions out;
  for (const auto& [key, value] : doc->items()) {
    if (value.is_null()) {
      out[key] = "";
      continue;
    }
    if (!value.is_string()) {
      return strfmt::Errorf("json: cannot unmarshal %s into Go value of type string", typeWord(value));
    }
    out[key] = value.get<std::string>();
  }
  return out;
}

// Copies an extracted template to the target, reporting `name` on failure.
errors::Error copyTemplate(const std::string& name, const std::string& src, const std::string& dst) {
  if (auto err = file::Copy(src, dst)) return strfmt::Errorf("failed to copy template file %s: %w", name, err);
  return {};
}

}  // namespace

std::string targetRoot(const std::string& targetLetter) { return strfmt::Sprintf("%s:\\", targetLetter); }

std::string replaceRoot(const std::string& path, const std::string& root) {
  if (root.empty()) return path;
  std::string out;
  size_t pos = 0;
  for (size_t at = path.find(root); at != std::string::npos; at = path.find(root, pos)) {
    out.append(path, pos, at - pos).append("C:\\");
    pos = at + root.size();
  }
  return out.append(path, pos, std::string::npos);
}

errors::Error ensureDirectoryExists(const std::string& path) {
  auto info = hostFiles().Stat(path);
  if (info) return {};
  if (!winhost::IsNotExist(info.error())) {
    return strfmt::Errorf("failed to check directory %s: %w", path, info.error());
  }
  if (auto err = hostFiles().MakeDirAll(path, kDirMode)) {
    return strfmt::Errorf("failed to create directory %s: %w", path, err);
  }
  return {};
}

errors::Error BakeWindowsBaseImage(const std::string& isoPath, const std::string& targetLetter,
                                   const std::string& gtoolsPath, const std::string& productKey,
                                   const std::vector<UnattendLocalAccount>& accounts) {
  auto iso = disk::NewISOManager(isoPath, disk::kDefaultStorageNamespace);
  if (!iso) return strfmt::Errorf("mounting ISO failed: %v", iso.error());
  auto isoLetter = (*iso)->MountISO();
  if (!isoLetter) return strfmt::Errorf("mounting ISO failed: %v", isoLetter.error());

  errors::Error result;
  if (auto err = installWIMFile(*isoLetter, targetLetter, productKey, accounts)) {
    result = strfmt::Errorf("DecompressInstallWIM failed: %v", err);
  } else if (auto err = copyGtoolsBinary(gtoolsPath, targetLetter)) {
    result = strfmt::Errorf("failed to copy GTools path: %w", err);
  }
  if (auto err = (*iso)->UnmountISO()) {
    slog::Error("failed to unmount ISO", slog::Err("error", err));
  } else {
    NoteReleased("ISO " + isoPath + " dismounted");
  }
  return result;
}

errors::Error installWIMFile(const std::string& isoLetter, const std::string& targetLetter,
                             const std::string& productKey, const std::vector<UnattendLocalAccount>& accounts) {
  slog::Debug("Decompressing Windows installation WIM file", slog::String("source", isoLetter),
              slog::String("target", targetLetter));
  auto answerFile = copyTemplateFiles(targetLetter, productKey, accounts);
  if (!answerFile) return strfmt::Errorf("copying template files failed: %v", answerFile.error());
  if (auto err = applyWindowsImage(isoLetter, targetLetter, *answerFile)) {
    return strfmt::Errorf("failed to apply Windows image: %w", err);
  }
  return {};
}

Result<std::string> copyTemplateFiles(const std::string& targetLetter, const std::string& productKey,
                                      const std::vector<UnattendLocalAccount>& accounts) {
  slog::Debug("Copying template files", slog::String("targetRoot", targetLetter));
  std::string root = targetRoot(targetLetter);
  std::string panther = join(root, "Windows\\Panther");
  std::string kDir = join(root, "k");
  if (auto err = ensureDirectoryExists(panther)) return err;
  if (auto err = ensureDirectoryExists(kDir)) return err;

  // The answer file carries the configured phase-1 password in place of the
  // template's default.
  const std::string answerName = "UnattendPhase1.xml";
  std::string answerFile = join(panther, "unattend.xml");
  auto tmpl = file::GetByteValue(TemplatePath(answerName));
  if (!tmpl) return strfmt::Errorf("failed to copy template file %s: %w", answerName, tmpl.error());
  auto answer = WithPhase1Password(*tmpl);
  if (!answer) return strfmt::Errorf("failed to copy template file %s: %w", answerName, answer.error());
  if (auto err = file::WriteNested(answerFile, *answer)) {
    return strfmt::Errorf("failed to copy template file %s: %w", answerName, err);
  }
  for (const char* script : {"logonPhase1.ps1", "logonPhase2.ps1"}) {
    if (auto err = copyTemplate(script, TemplatePath(script), join(kDir, script))) return err;
  }

  std::string phase2Path = join(root, "UnattendPhase2.xml");
  auto phase2 = xml::MarshalIndent(ToXML(DefaultUnattendPhase2(productKey, accounts)), "", "    ");
  if (!phase2) return strfmt::Errorf("failed to write UnattendPhase2: %w", phase2.error());
  if (auto err = file::WriteNested(phase2Path, std::string(xml::kHeader) + *phase2)) {
    return strfmt::Errorf("failed to write UnattendPhase2: %w", strfmt::Errorf("write XML file %s: %w", phase2Path, err));
  }
  return answerFile;
}

errors::Error applyWindowsImage(const std::string& isoLetter, const std::string& targetLetter,
                                const std::string& answerFile) {
  std::string source = strfmt::Sprintf("%s:\\sources\\install.wim", isoLetter);
  std::string target = targetLetter + ":";
  slog::Info("applying Windows image", slog::String("source", source), slog::String("target", target));
  {
    progress::Step step("applying the Windows image to " + target);
    if (auto err = toolrun::RunDISMCommand({"/Apply-Image", strfmt::Sprintf("/ImageFile:%s", source), "/Index:1",
                                            strfmt::Sprintf("/ApplyDir:%s", target)})) {
      return strfmt::Errorf("failed to apply Windows image: %w", err);
    }
  }
  slog::Info("applying unattended XML configuration");
  if (auto err = toolrun::RunDISMCommand(
          {strfmt::Sprintf("/Image:%s", target), strfmt::Sprintf("/Apply-Unattend:%s", answerFile)})) {
    return strfmt::Errorf("failed to apply unattend.xml: %w", err);
  }
  return {};
}

errors::Error copyGtoolsBinary(const std::string& installerPath, const std::string& targetLetter) {
  slog::Debug("Copying GTools installer to target", slog::String("targetRoot", targetLetter));
  std::string root = targetRoot(targetLetter);
  std::string confDir = join(root, "ProgramData\\Ostrel\\Ostrel Tools");
  if (auto err = ensureDirectoryExists(confDir)) return err;
  std::string confDest = join(confDir, "tools.conf");
  if (auto err = file::Copy(TemplatePath("gtools/tools.conf"), confDest)) {
    return strfmt::Errorf("failed to copy template file %s: %w", confDest, err);
  }
  std::string installer = join(root, "gtools.exe");
  if (isHTTPAddress(installerPath)) {
    // An address passes the image document's validation; it is fetched rather
    // than copied as if it were a file.
    slog::Info("downloading GTools installer", slog::String("url", http::RedactURL(installerPath)));
    if (installerPath.size() >= 5 && std::tolower(static_cast<unsigned char>(installerPath[4])) == ':') {
      slog::Warn("the GTools installer is downloaded over plain HTTP; its content cannot be verified");
    }
    if (auto err = download(installerPath, installer)) {
      return strfmt::Errorf("failed to download source file %s: %w", http::RedactURL(installerPath), err);
    }
    return {};
  }
  if (auto err = file::Copy(installerPath, installer)) {
    return strfmt::Errorf("failed to copy source file %s: %w", installerPath, err);
  }
  return {};
}

Result<ComponentVersions> BakeKubernetesImage(const std::string& image, const std::string& targetLetter) {
  slog::Info("pulling and decompressing Kubernetes OCI image", slog::String("image", image));
  if (auto err = ociimage::NewClient().PullAndDecompress(image, cache::Dir)) {
    return strfmt::Errorf("failed to pull and decompress Kubernetes OCI image: %w", err);
  }
  auto versions = getKubernetesMetadata();
  if (!versions) return strfmt::Errorf("error getting kubernetes metadata: %w", versions.error());
  if (auto err = installKubernetesBinaries(targetLetter, *versions)) {
    return strfmt::Errorf("failed to install Kubernetes binaries: %w", err);
  }
  return versions;
}

Result<ComponentVersions> getKubernetesMetadata() {
  auto text = file::GetByteValue(distPath("metadata/kubernetes_config.json"));
  if (!text) return strfmt::Errorf("error parsing kubernetes config: %w", text.error());
  auto versions = decodeComponentVersions(*text);
  if (!versions) return strfmt::Errorf("error unmarshaling kubernetes_config.json in map: %w", versions.error());
  return versions;
}

errors::Error installKubernetesBinaries(const std::string& targetLetter, const ComponentVersions& versions) {
  std::string root = targetRoot(targetLetter);
  slog::Info("installing Kubernetes binaries to Windows partition", slog::String("source", cache::Dir),
             slog::String("destination", root));
  std::string kDir = join(root, "k");
  std::string binDir = join(kDir, "bin");
  std::string registryDir = join(root, "registry");
  for (const char* dir : {"k", "k\\bin", "etc", "registry", "storage\\container-registry", "var\\log\\registry",
                          "var\\log\\kubelet", "etc\\kubernetes", "etc\\kubernetes\\manifests",
                          "etc\\kubernetes\\pki"}) {
    std::string path = join(root, dir);
    if (auto err = hostFiles().MakeDirAll(path, kDirMode)) return strfmt::Errorf("failed to create %s dir: %w", path, err);
  }

  if (hostFiles().Stat(distPath("k"))) {
    slog::Info("copying Kubernetes binaries from cache to Windows partition...");
    std::vector<std::string> programs = {"kubelet.exe", "kubeadm.exe", "kubectl.exe", "CloudbaseInitSetup_x64.msi"};
    programs.insert(programs.end(), kPackagingSuitePrograms.begin(), kPackagingSuitePrograms.end());
    programs.push_back("nssm.exe");
    for (const auto& name : programs) {
      if (auto err = file::Copy(distPath("k/" + name), join(binDir, name))) {
        return strfmt::Errorf("failed to copy %s: %w", name, err);
      }
    }
    for (const char* name : {"registry.exe", "registry.tar.gz"}) {
      if (auto err = file::Copy(distPath(std::string("k/") + name), join(registryDir, name))) {
        return strfmt::Errorf("failed to copy %s: %w", name, err);
      }
    }
    // The registry configuration carries the configured listener secret.
    std::string src = TemplatePath("registry/config.yaml");
    auto tmpl = file::GetByteValue(src);
    if (!tmpl) return strfmt::Errorf("failed to copy template file %s: %w", src, tmpl.error());
    auto config = WithRegistrySecret(*tmpl);
    if (!config) return strfmt::Errorf("failed to copy template file %s: %w", src, config.error());
    if (auto err = file::WriteNested(join(registryDir, "config.yaml"), *config)) {
      return strfmt::Errorf("failed to copy template file %s: %w", src, err);
    }
  }

  return renderTemplate(versions, TemplatePath("kubernetes/StartKubelet.ps1"), join(kDir, "StartKubelet.ps1"));
}

errors::Error BakeCloudBaseInit(const std::string& targetLetter) {
  std::string root = targetRoot(targetLetter);
  slog::Info("installing cloudbase-init", slog::String("partition", targetLetter));
  std::string tempDir = join(root, "temp");
  if (auto err = hostFiles().MakeDirAll(tempDir, kDirMode)) {
    return strfmt::Errorf("failed to create directory %s: %w", tempDir, err);
  }
  return copyCloudbaseInitScripts(TemplatePath("cloudbase-init"), tempDir);
}

errors::Error copyCloudbaseInitScripts(const std::string& sourceDir, const std::string& targetDir) {
  for (const char* name : {"cloudbase-init.conf", "cloudbase-init-unattend.conf"}) {
    if (auto err = copyTemplate(name, sourceDir + "/" + name, join(targetDir, name))) return err;
  }
  return {};
}

errors::Error BakeContainerd(const std::string& targetLetter, const ComponentVersions& versions) {
  std::string root = targetRoot(targetLetter);
  slog::Info("installing containerd", slog::String("partition", targetLetter));
  std::string programData = join(root, "ProgramData");
  std::string containerdDir = join(root, "Program Files\\containerd");
  std::string cniBin = join(root, "opt\\cni\\bin");
  std::string cniConf = join(root, "etc\\cni\\net.d");
  std::string state = join(programData, "containerd\\state");
  std::string rootDir = join(programData, "containerd\\root");
  for (const auto& dir : {containerdDir, state, rootDir, cniBin, cniConf}) {
    if (auto err = hostFiles().MakeDirAll(dir, kDirMode)) {
      return strfmt::Errorf("failed to create directory %s: %w", dir, err);
    }
  }
  for (const char* name : {"containerd-shim-runhcs-v1.exe", "containerd-stress.exe", "containerd.exe", "crictl.exe",
                           "critest.exe", "ctr.exe"}) {
    if (auto err = file::Copy(distPath(std::string("containerd/") + name), join(containerdDir, name))) {
      return strfmt::Errorf("failed to copy containerd file %s: %w", name, err);
    }
  }
  auto pause = versions.find("pause");
  std::map<std::string, std::string> data = {
      {"PauseImage", pause == versions.end() ? "" : pause->second},
      {"AllUserProfile", replaceRoot(programData, root)},
      {"PluginBinDir", replaceRoot(cniBin, root)},
      {"PluginConfDir", replaceRoot(cniConf, root)},
  };
  return renderTemplate(data, TemplatePath("containerd/config.toml"), join(containerdDir, "config.toml"));
}

errors::Error renderTemplate(const std::map<std::string, std::string>& data, const std::string& templatePath,
                             const std::string& destination) {
  auto text = file::GetByteValue(templatePath);
  if (!text) return strfmt::Errorf("failed to read template file: %w", text.error());
  std::string name = templatePath.substr(templatePath.find_last_of("/\\") + 1);
  auto tmpl = gotmpl::Template::Parse(name, *text);
  if (!tmpl) return strfmt::Errorf("failed to parse template: %w", tmpl.error());
  auto out = hostFiles().Create(destination, kFileMode);
  if (!out) return strfmt::Errorf("failed to create destination file: %w", out.error());
  std::ostringstream rendered;
  errors::Error execErr = tmpl->Execute(rendered, gotmpl::Value::StringMap(data));
  errors::Error writeErr = (*out)->Write(rendered.str());
  errors::Error closeErr = (*out)->Close();
  if (execErr) return strfmt::Errorf("failed to execute template: %w", execErr);
  if (writeErr) return strfmt::Errorf("failed to execute template: %w", writeErr);
  // The file is complete only once closed; a failed close loses its content.
  if (closeErr) return strfmt::Errorf("failed to close destination file: %w", closeErr);
  return {};
}

}  // namespace wmi
