// The packaging step: raw disk to stream-optimised VMDK, release configuration
// update, custom OVF properties, and the OVF descriptor, .mf manifest, .ova
// archive and .sha256 file in the artifacts directory.
#include "baker/ova/ova.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "baker/bakery/dax_manifest.h"
#include "baker/cache/cache.h"
#include "baker/disk/disk.h"
#include "baker/file/file.h"
#include "baker/ova/internal.h"
#include "baker/ova/stream.h"
#include "baker/toolrun/toolrun.h"
#include "platform/fs/fs.h"
#include "platform/gotmpl/gotmpl.h"
#include "platform/json/json.h"
#include "platform/progress/progress.h"
#include "platform/slog/slog.h"
#include "platform/strfmt/strfmt.h"
#include "platform/tar/tar.h"
#include "platform/text/text.h"

namespace ova {

using internal::join;

namespace {

// The host's tool runner finds the converter (the Linux host backend runs
// the real qemu-img for it).
const char* const kConverter = "qemu-img.exe";
#ifdef _WIN32
const char kPathListSeparator = ';';
#else
const char kPathListSeparator = ':';
#endif

// The virtual hardware version when the image configuration names none.
const int64_t kDefaultVMXVersion = 21;

// Writes go straight to the file; large ones are hashed on the helper
// thread at the same time.
constexpr size_t kParallelHashMin = 256 << 10;

errors::Error lastErrno() { return errors::New(strfmt::ErrnoText(errno)); }

errors::Error writeAll(int fd, const std::string& path, const char* data, size_t n) {
  if (int e = fs::WriteAll(fd, std::string_view(data, n))) return strfmt::PathError("write", path, e);
  return {};
}

std::string removeFirst(std::string s, char c) {
  size_t p = s.find(c);
  if (p != std::string::npos) s.erase(p, 1);
  return s;
}

std::vector<std::string> split(const std::string& s, const std::string& sep) {
  std::vector<std::string> out;
  size_t p = 0;
  while (true) {
    size_t q = s.find(sep, p);
    if (q == std::string::npos) {
      out.push_back(s.substr(p));
      return out;
    }
    out.push_back(s.substr(p, q - p));
    p = q + sep.size();
  }
}

// ---------------------------------------------------------------- VMDK

std::string getRawDiskFile() { return toolrun::IsWindows() ? cache::RawDiskVHDX : cache::RawDiskImage; }

// Quiet: the converter's output is shown only at debug level.
errors::Error convertVMDK(const std::string& target) {
  // The converter writes the VMDK as it goes: its size is the progress.
  progress::Step step("converting the disk to VMDK", -1, [target] {
    struct stat st;
    return ::stat(target.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : int64_t(-1);
  });
  return toolrun::QuietRun(kConverter, {"convert", "-f", "vhdx", "-O", "vmdk", "-o", "subformat=streamOptimized",
                                        "./cache/raw-disk.vhdx", target});
}

errors::Error convertImageToVMDK(const std::string& artifactsDir, const std::string& vmdkName) {
  slog::Debug("Converting raw disk image to VMDK format");
  const std::string target = join(artifactsDir, vmdkName);
  auto exists = file::Exists(target);
  if (!exists) return strfmt::Errorf("error checking for file %s: %w", target, exists.error());
  if (*exists) return strfmt::Errorf("vmdk file already exists: %s", target);
  return convertVMDK(target);
}

// ---------------------------------------------------------------- OVA generation

errors::Error generateOVA(const std::string& vmdkName, const std::string& artifactsDir,
                          const std::optional<v1alpha1::CustomOVFProperties>& customOVF, const std::string& osName,
                          const std::string& osVersion) {
  const DAXMetadata meta = NewDAXMetadata();
  if (auto err = setPath()) return strfmt::Errorf("error setting path to execute ova generation: %w", err);
  auto suffix = getdaxSuffix(artifactsDir);
  if (!suffix) return strfmt::Errorf("error getting dax suffix: %w", suffix.error());

  slog::Debug("Updating DAX metadata for OVA creation");
  const std::string osImageName = osName + "-" + removeFirst(osVersion, '.') + "-efi";
  if (auto err = updateDAXMetadata(osImageName, meta.DAXMetadataPath, *suffix, artifactsDir)) {
    return strfmt::Errorf("error updating metadata before OVA creation: %w", err);
  }
  slog::Debug("DAX metadata updated successfully", slog::String("metadata", meta.DAXMetadataPath));

  slog::Debug("Generating custom OVF properties");
  if (auto err = CreateOVFProperties(meta.KubernetesConfigPath, meta.DAXMetadataPath, meta.CustomOVFPropertiesPath)) {
    return strfmt::Errorf("error creating custom OVF properties: %w", err);
  }
  slog::Debug("Custom OVF properties generated successfully", slog::String("file", meta.CustomOVFPropertiesPath));

  const int64_t vmx = customOVF ? customOVF->vmx.version : kDefaultVMXVersion;
  const std::string eula = gotmpl::HTMLEscapeString(kEULA);
  if (auto err = buildOVA(std::to_string(vmx), eula, kOVFTemplate, vmdkName, meta.CustomOVFPropertiesPath,
                          join(artifactsDir, "manifest.json"), artifactsDir)) {
    return strfmt::Errorf("error generating OVA: %w", err);
  }
  slog::Info("generated OVA file in the artifacts directory.");
  return {};
}

// ---------------------------------------------------------------- OVA assembly

Result<std::map<std::string, std::string>> openCustomProperties(const std::string& path) {
  auto data = fs::ReadFile(path, fs::kMaxDocumentBytes);
  if (!data) return strfmt::Errorf("failed to read custom properties file: %w", data.error());
  auto doc = json::Parse(*data);
  errors::Error decodeErr = doc ? errors::Error() : doc.error();
  std::map<std::string, std::string> props;
  if (doc && !doc->is_object()) decodeErr = errors::New("json: cannot unmarshal into Go value of type map[string]string");
  if (doc && !decodeErr) {
    for (const auto& [k, v] : doc->items()) {
      if (!v.is_string()) {
        decodeErr = errors::New("json: cannot unmarshal value of key " + text::Quote(k) +
                                " into Go value of type string");
        break;
      }
      props[k] = v.get<std::string>();
    }
  }
  if (decodeErr) return strfmt::Errorf("failed to unmarshal custom properties: %w", decodeErr);
  return props;
}

Result<VMDKFile> processVMDKFile(const std::string& vmdkName) {
  if (vmdkName.empty()) return errors::New("VMDK file not specified");
  struct stat st;
  if (::stat(vmdkName.c_str(), &st) != 0) {
    return strfmt::Errorf("failed to stat VMDK file: %w", strfmt::PathError("stat", vmdkName, errno));
  }
  return VMDKFile{vmdkName, st.st_size, vmdkName, st.st_size};
}

// Restores the working directory on every way out of the OVA assembly.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(std::string saved) : saved_(std::move(saved)) {}
  ~WorkingDirectory() {
    if (::chdir(saved_.c_str()) != 0) {
      slog::Error("failed to restore the working directory", slog::String("path", saved_),
                  slog::String("error", strfmt::ErrnoText(errno)));
    }
  }
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;

 private:
  std::string saved_;
};

Result<std::string> currentDirectory() {
  std::vector<char> buf(4096);
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return errors::New("getwd: " + strfmt::ErrnoText(errno));
    buf.resize(buf.size() * 2);
  }
  return std::string(buf.data());
}

gotmpl::Value templateData(const std::string& vmxVersion, const bakery::ManifestFile& m, const std::string& eula,
                           const VMDKFile& vmdk, const std::string& properties) {
  const std::string distroType = m.OSType.find("windows") != std::string::npos ? "windows" : "linux";
  return gotmpl::Value::Struct("ova.OVFTemplateData",
                               {
                                   {"BUILD_DATE", m.BuildDate},
                                   {"ARTIFACT_ID", m.ArtifactID},
                                   {"BUILD_TIMESTAMP", m.BuildTimestamp},
                                   {"EULA", eula},
                                   {"OS_NAME", m.OSName},
                                   {"OS_ID", m.OSID},
                                   {"OS_TYPE", m.OSType},
                                   {"OS_VERSION", m.OSVersion},
                                   {"DISK_NAME", vmdk.Name},
                                   {"DISK_SIZE", m.DiskSize},
                                   {"POPULATED_DISK_SIZE", vmdk.Size},
                                   {"STREAM_DISK_SIZE", vmdk.StreamSize},
                                   {"VMX_VERSION", vmxVersion},
                                   {"DISTRO_NAME", m.DistroName},
                                   {"DISTRO_VERSION", m.DistroVersion},
                                   {"DISTRO_ARCH", m.DistroArch},
                                   {"NESTEDHV", "false"},
                                   {"FIRMWARE", m.Firmware},
                                   {"DISTRO_TYPE", distroType},
                                   {"CNI_VERSION", m.KubernetesCNISemver},
                                   {"CONTAINERD_VERSION", m.ContainerdVersion},
                                   {"KUBERNETES_SEMVER", m.KubernetesSemver},
                                   {"KUBERNETES_SOURCE_TYPE", m.KubernetesSourceType},
                                   {"WAKEONLANENABLED", "false"},
                                   {"TYPED_VERSION", m.KubernetesTypedVersion},
                                   {"PROPERTIES", properties},
                               });
}

// The fixed release properties, then one line per custom property (its value
// is already escaped for the attribute).
Result<std::string> renderProperties(const std::string& vmxVersion, const bakery::ManifestFile& m,
                                     const std::string& eula, const VMDKFile& vmdk,
                                     const std::map<std::string, std::string>& custom) {
  auto tmpl = gotmpl::Template::Parse("properties", kPropertiesTemplate);
  if (!tmpl) return tmpl.error();
  auto out = tmpl->ExecuteToString(templateData(vmxVersion, m, eula, vmdk, ""));
  if (!out) return out.error();
  for (const auto& [key, value] : custom) {
    *out += strfmt::Sprintf(
        "            <Property ovf:userConfigurable=\"false\" ovf:value=\"%s\" ovf:type=\"string\" ovf:key=\"%s\"/>\n",
        value, key);
  }
  return *out;
}

errors::Error createOVF(const std::string& ovfName, const std::string& ovfTemplate, const gotmpl::Value& data) {
  auto tmpl = gotmpl::Template::Parse("ovf", ovfTemplate);
  if (!tmpl) return strfmt::Errorf("failed to parse OVF template: %w", tmpl.error());
  std::ofstream out(ovfName, std::ios::binary | std::ios::trunc);
  if (!out) return strfmt::Errorf("failed to create OVF file: %w", strfmt::PathError("open", ovfName, errno));
  if (auto err = tmpl->Execute(out, data)) return strfmt::Errorf("failed to execute OVF template: %w", err);
  out.close();
  if (!out) return strfmt::Errorf("failed to execute OVF template: %w", strfmt::PathError("write", ovfName, EIO));
  return {};
}

Result<std::string> calculateSHA256(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return strfmt::Errorf("failed to open file: %w", strfmt::PathError("open", path, errno));
  oci::Hasher hasher = oci::Hasher::Sha256();
  errors::Error err = internal::streamFile(fd, [&](const char* data, size_t n) -> errors::Error {
    hasher.Update(data, n);
    return {};
  });
  ::close(fd);
  if (err) return strfmt::Errorf("failed to read file: %w", err);
  std::string d = hasher.Finish();
  return d.substr(d.find(':') + 1);
}

errors::Error createOVAManifest(const std::string& mfName, const std::vector<std::string>& files) {
  int fd = ::open(mfName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return strfmt::Errorf("failed to create manifest file: %w", strfmt::PathError("open", mfName, errno));
  errors::Error result;
  for (const auto& f : files) {
    auto sum = calculateSHA256(f);
    if (!sum) {
      result = strfmt::Errorf("failed to calculate checksum for %s: %w", f, sum.error());
      break;
    }
    const std::string line = strfmt::Sprintf("SHA256(%s)= %s\n", f, *sum);
    if (auto err = writeAll(fd, mfName, line.data(), line.size())) {
      result = strfmt::Errorf("failed to write manifest entry: %w", err);
      break;
    }
  }
  if (::close(fd) != 0 && !result) {
    result = strfmt::Errorf("failed to write manifest entry: %w", strfmt::PathError("close", mfName, errno));
  }
  return result;
}

errors::Error addFileToTar(tar::Writer& tw, const std::string& name) {
  int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return strfmt::Errorf("failed to open file: %w", strfmt::PathError("open", name, errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) return strfmt::Errorf("failed to stat file: %w", strfmt::PathError("stat", name, errno));
  if (auto err = tw.BeginFile(internal::baseName(name), st.st_mode & 0777, st.st_size, 0)) {
    return strfmt::Errorf("failed to write tar header: %w", err);
  }
  int64_t copied = 0;
  errors::Error err = internal::streamFile(
      fd, [&](const char* data, size_t n) { return tw.WriteData(data, n); }, &copied);
  if (!err && copied != st.st_size) {
    err = strfmt::Errorf("%s changed size while it was archived (%d bytes instead of %d)", name, copied, st.st_size);
  }
  if (err) return strfmt::Errorf("failed to copy file to tar: %w", err);
  return {};
}

// The archive file under its temporary name: every byte written is hashed on
// the way, so the checksum needs no second reading of the archive.
class HashingFile {
 public:
  HashingFile(int fd, std::string path, progress::Step* step) : fd_(fd), path_(std::move(path)), step_(step) {}
  errors::Error Write(const char* data, size_t n) {
    step_->Add(static_cast<int64_t>(n));
    if (n >= kParallelHashMin) {
      hash_.Start(data, n);
      errors::Error err = writeAll(fd_, path_, data, n);
      hash_.Wait();
      return err;
    }
    hash_.Update(data, n);
    return writeAll(fd_, path_, data, n);
  }
  std::string HexDigest() { return hash_.HexDigest(); }

 private:
  int fd_;
  std::string path_;
  progress::Step* step_;
  internal::ParallelSha256 hash_;
};

}  // namespace

std::string GenerateVMDKNameFromMetadata(const std::string& imageName) { return imageName + "-disk1.vmdk"; }

errors::Error Bake(const v1alpha1::Image& image, const std::string& artifactsDir) {
  const std::string vmdkName = GenerateVMDKNameFromMetadata(image.metadata.name);
  slog::Info("Creating VMDK disk image...", slog::String("name", vmdkName));
  if (auto err = CreateVMDK(vmdkName, artifactsDir, image.metadata.name, image.spec)) {
    return strfmt::Errorf("error creating vmdk: %w", err);
  }
  slog::Info("VMDK disk image created successfully", slog::String("vmdk", vmdkName));
  slog::Info("Generating OVA package...");
  if (auto err = generateOVA(vmdkName, artifactsDir, image.spec.customOVFProperties, image.spec.osSpec.name,
                             image.spec.osSpec.version)) {
    return strfmt::Errorf("error generating ova: %w", err);
  }
  slog::Info("OVA package generated successfully");
  return {};
}

errors::Error CreateVMDK(const std::string& vmdkName, const std::string& artifactsDir, const std::string& imageName,
                         const v1alpha1::Spec& spec) {
  const std::string rawDisk = getRawDiskFile();
  auto exists = file::Exists(rawDisk);
  if (!exists) return strfmt::Errorf("error checking for file %s: %w", rawDisk, exists.error());
  if (*exists) {
    slog::Info("Using cached raw disk image", slog::String("disk", rawDisk));
  } else {
    slog::Info("Creating new raw disk image (this may take several minutes)...", slog::String("disk", rawDisk));
    if (auto err = disk::CreateDisk(artifactsDir, rawDisk, imageName, spec)) {
      return strfmt::Errorf("error creating disk image: %w", err);
    }
    slog::Info("Raw disk image created successfully");
  }
  slog::Info("Converting raw disk image to VMDK format...");
  return convertImageToVMDK(artifactsDir, vmdkName);
}

errors::Error setPath() {
  auto cwd = currentDirectory();
  errors::Error err;
  if (!cwd) {
    err = strfmt::Errorf("error obtaining current directory: %w", cwd.error());
  } else {
    const std::string bin = join(*cwd, "bin");
    const char* current = std::getenv("PATH");
    std::string value = current == nullptr || *current == '\0' ? bin : std::string(current) + kPathListSeparator + bin;
    if (::setenv("PATH", value.c_str(), 1) != 0) err = lastErrno();
  }
  if (err) return strfmt::Errorf("error setting path to execute ova generation: %w", err);
  return {};
}

Result<std::string> getdaxSuffix(const std::string& artifactsDir) {
  auto pieces = split(artifactsDir, "---");
  if (pieces.size() >= 2) {
    auto parts = split(pieces[1], "-");
    if (parts.size() >= 2) return parts.back();
  }
  return strfmt::Errorf("metadata name %s is not specified in correct format", artifactsDir);
}

errors::Error buildOVA(const std::string& vmxVersion, const std::string& eula, const std::string& ovfTemplate,
                       const std::string& vmdkName, const std::string& customPropertiesPath,
                       const std::string& manifestPath, const std::string& artifactsDir) {
  auto manifest = bakery::openManifestFile(manifestPath);
  if (!manifest) return strfmt::Errorf("failed to load manifest: %w", manifest.error());
  auto custom = openCustomProperties(customPropertiesPath);
  if (!custom) return strfmt::Errorf("failed to load custom properties: %w", custom.error());

  auto cwd = currentDirectory();
  if (!cwd) return strfmt::Errorf("failed to get current directory: %w", cwd.error());
  if (::chdir(artifactsDir.c_str()) != 0) {
    return strfmt::Errorf("failed to change directory to %s: %w", artifactsDir,
                          strfmt::PathError("chdir", artifactsDir, errno));
  }
  WorkingDirectory restore(*cwd);

  auto vmdk = processVMDKFile(vmdkName);
  if (!vmdk) return strfmt::Errorf("failed to process VMDK file: %w", vmdk.error());

  auto properties = renderProperties(vmxVersion, *manifest, eula, *vmdk, *custom);
  if (!properties) return strfmt::Errorf("failed to create OVF: %w", properties.error());
  const gotmpl::Value data = templateData(vmxVersion, *manifest, eula, *vmdk, *properties);

  const std::string& b = manifest->BuildName;
  const std::string ovfName = strfmt::Sprintf("%s.ovf", b);
  const std::string mfName = strfmt::Sprintf("%s.mf", b);
  const std::string ovaName = strfmt::Sprintf("%s.ova", b);

  if (auto err = createOVF(ovfName, ovfTemplate, data)) return strfmt::Errorf("failed to create OVF: %w", err);
  if (auto err = createOVAManifest(mfName, {ovfName, vmdk->Name})) {
    return strfmt::Errorf("failed to create OVA manifest: %w", err);
  }
  return createOVA(ovaName, ovfName, {mfName, vmdk->Name});
}

errors::Error createOVA(const std::string& ovaName, const std::string& ovfName, const std::vector<std::string>& files) {
  // The archive and its checksum are written under temporary names and take
  // their final names only when both are complete: a failed run never leaves
  // a truncated archive that looks finished.
  const std::string tmpOVA = ovaName + ".tmp";
  const std::string checksumName = strfmt::Sprintf("%s.sha256", ovaName);
  const std::string tmpChecksum = checksumName + ".tmp";
  auto discard = [&]() {
    ::unlink(tmpOVA.c_str());
    ::unlink(tmpChecksum.c_str());
  };

  int fd = ::open(tmpOVA.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return strfmt::Errorf("failed to create OVA file: %w", strfmt::PathError("open", tmpOVA, errno));
  // The members' sizes are the archive's size but for the headers and padding.
  int64_t expected = 0;
  for (const auto& m : files) {
    struct stat st;
    if (::stat(m.c_str(), &st) == 0) expected += st.st_size;
  }
  progress::Step step("writing " + ovaName, expected);
  HashingFile out(fd, tmpOVA, &step);
  errors::Error err;
  {
    auto tw = tar::Writer::Create([&](const char* data, size_t n) { return out.Write(data, n); });
    if (!tw) {
      err = strfmt::Errorf("failed to create OVA file: %w", tw.error());
    } else {
      std::vector<std::string> members{ovfName};
      members.insert(members.end(), files.begin(), files.end());
      for (const auto& m : members) {
        if (auto e = addFileToTar(*tw, m)) {
          err = strfmt::Errorf("failed to add file %s to OVA: %w", m, e);
          break;
        }
      }
      if (!err) {
        if (auto e = tw->Close()) err = strfmt::Errorf("failed to finish OVA file: %w", e);
      }
    }
  }
  if (::close(fd) != 0 && !err) err = strfmt::Errorf("failed to finish OVA file: %w", strfmt::PathError("close", tmpOVA, errno));
  if (err) {
    discard();
    return err;
  }

  // createChecksumFile: the digest of the archive as written.
  const std::string digest = out.HexDigest();
  if (auto e = fs::WriteFileAtomic(tmpChecksum, digest, 0644)) {
    discard();
    return strfmt::Errorf("failed to write checksum file: %w", e);
  }
  if (::rename(tmpOVA.c_str(), ovaName.c_str()) != 0) {
    int e = errno;
    discard();
    return strfmt::Errorf("failed to create OVA file: %w", strfmt::PathError("rename", tmpOVA, e));
  }
  if (::rename(tmpChecksum.c_str(), checksumName.c_str()) != 0) {
    int e = errno;
    discard();
    return strfmt::Errorf("failed to write checksum file: %w", strfmt::PathError("rename", tmpChecksum, e));
  }
  return {};
}

}  // namespace ova
