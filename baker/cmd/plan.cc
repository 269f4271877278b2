#include "baker/cmd/plan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "baker/bakery/validation.h"
#include "baker/bakery/wmi/ociimage/ociimage.h"
#include "baker/cache/cache.h"
#include "baker/cmd/osutil.h"
#include "platform/fs/fs.h"
#include "platform/http/http.h"
#include "platform/oci/oci.h"
#include "platform/strfmt/strfmt.h"

namespace cmd::internal {

namespace {

bool isDriveLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool isURL(const std::string& s) { return s.rfind("http://", 0) == 0 || s.rfind("https://", 0) == 0; }

// A regular file that this process can open for reading.
errors::Error checkReadableFile(const std::string& what, const std::string& path) {
  auto local = LocalHostPath(path);
  if (!local) return strfmt::Errorf("%s %s: %w", what, path, local.error());
  int fd = ::open(local->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return strfmt::Errorf("%s %s: %w", what, path, strfmt::PathError("open", *local, errno));
  struct stat st {};
  int rc = ::fstat(fd, &st);
  int savedErrno = errno;
  ::close(fd);
  if (rc != 0) return strfmt::Errorf("%s %s: %w", what, path, strfmt::PathError("stat", *local, savedErrno));
  if (!S_ISREG(st.st_mode)) return strfmt::Errorf("%s %s: not a regular file", what, path);
  return {};
}

// An installer named by an http(s) address must answer a HEAD request with 2xx.
errors::Error checkURL(const std::string& what, const std::string& url) {
  http::ClientOptions o;
  o.timeout = std::chrono::seconds(30);
  http::Client client(o);
  auto resp = client.Head(url);
  if (!resp) return strfmt::Errorf("%s %s: %w", what, url, resp.error());
  if (resp->status < 200 || resp->status > 299) return strfmt::Errorf("%s %s: the server answered %d", what, url, resp->status);
  return {};
}

// Resolves the distribution image the way the fetch does (windows/amd64 from
// an index) and checks that the manifest it names is in the registry.
Result<std::string> resolveDistributionImage(const v1alpha1::Image& image) {
  const std::string& text = image.spec.kubernetesSpec.image;
  std::string resolved = text;
  if (image.spec.osSpec.name == bakery::kOSWindows) {
    auto r = ociimage::NewClient().resolvePlatformSpecificImage(text);
    if (!r) return r.error();
    resolved = *r;
  }
  auto ref = oci::ParseReference(resolved);
  if (!ref) return strfmt::Errorf("parsing image reference %q: %w", resolved, ref.error());
  auto desc = oci::Head(*ref, {});
  if (!desc) return strfmt::Errorf("fetching image descriptor: %w", desc.error());
  if (resolved == text && !ociimage::isDigestReference(text)) resolved = ref->Name() + "@" + desc->digest;
  return resolved;
}

std::string diskSizeText(const v1alpha1::Image& image) {
  if (!image.spec.diskSize) return "";
  return image.spec.diskSize->String();
}

}  // namespace

Result<std::string> LocalHostPath(const std::string& path) {
#ifdef _WIN32
  return path;
#else
  if (path.size() >= 3 && isDriveLetter(path[0]) && path[1] == ':' && (path[2] == '\\' || path[2] == '/')) {
    if (path[0] != 'C' && path[0] != 'c') {
      return strfmt::Errorf("drive %c: exists only while a bake has mounted it", path[0]);
    }
    std::string out = path.substr(2);
    for (char& c : out) {
      if (c == '\\') c = '/';
    }
    return out;
  }
  return path;
#endif
}

errors::Error ValidateImage(const v1alpha1::Image& image, const std::string& artifactsDir) {
  bakery::BakeConfig config = bakery::BakeConfigOf(image, artifactsDir);
  auto baker = bakery::NewBakeryFactory().CreateBaker(config.BakeryType);
  if (!baker) return strfmt::Errorf("failed to create baker: %w", baker.error());
  if (auto err = (*baker)->ValidateConfig(config)) return strfmt::Errorf("invalid configuration: %w", err);
  return {};
}

errors::Error CheckInputs(const v1alpha1::Image& image, std::string* resolved) {
  std::vector<errors::Error> problems;
  const v1alpha1::OSSpec& os = image.spec.osSpec;
  if (os.name == bakery::kOSWindows) {
    if (auto err = checkReadableFile("installation ISO", os.image)) problems.push_back(err);
    if (!os.gtoolsPath.empty()) {
      errors::Error err;
      if (isURL(os.gtoolsPath)) err = checkURL("guest tools installer", os.gtoolsPath);
      else if (os.gtoolsPath.rfind("\\\\", 0) != 0) err = checkReadableFile("guest tools installer", os.gtoolsPath);
      if (err) problems.push_back(err);
    }
  }
  auto image_ = resolveDistributionImage(image);
  if (!image_) {
    problems.push_back(strfmt::Errorf("distribution image %s: %w", image.spec.kubernetesSpec.image, image_.error()));
  } else if (resolved) {
    *resolved = *image_;
  }
  if (problems.empty()) return {};
  std::string text;
  for (size_t i = 0; i < problems.size(); ++i) text += (i ? "; " : "") + problems[i].Message();
  return strfmt::Errorf("%d of the inputs cannot be used: %s", static_cast<int>(problems.size()), text);
}

void PrintPlan(std::ostream& out, const v1alpha1::Image& image, const std::string& artifactsDir,
               const std::string& resolvedImage, bool noCache) {
  const v1alpha1::Spec& spec = image.spec;
  const std::string& name = image.metadata.name;
  const bool windows = spec.osSpec.name == bakery::kOSWindows;
  std::string diskSize = diskSizeText(image);
  std::string cachedDisk;
  if (!noCache) {
    for (const std::string& p : {cache::RawDiskVHDX, cache::RawDiskImage}) {
      auto exists = PathExists(p);
      if (exists && *exists) cachedDisk = p;
    }
  }

  out << "Dry run of the bake of " << name << " (" << spec.osSpec.name << " " << spec.osSpec.version
      << "): the document is valid and its inputs are readable. Nothing was changed.\n\n";
  out << "Steps:\n";
  std::vector<std::string> steps;
  if (noCache) steps.push_back("Clear the work cache (--no-cache)");
  if (!cachedDisk.empty()) {
    steps.push_back("Reuse the raw disk " + cachedDisk + " from the work cache (the disk build is skipped)");
  } else if (windows) {
    steps.push_back("Create a " + diskSize + " VHDX in the work cache and partition it (EFI, MSR, Windows)");
    steps.push_back("Apply Windows from " + spec.osSpec.image + " with the answer files");
    steps.push_back("Pull " + spec.kubernetesSpec.image + " (" + resolvedImage + ") into " + cache::Kubernetes);
    std::string tools = spec.osSpec.gtoolsPath.empty() ? "" : ", the guest tools from " + spec.osSpec.gtoolsPath;
    steps.push_back("Install the Kubernetes binaries, containerd and cloudbase-init" + tools);
    steps.push_back("Boot the disk once in a temporary machine until it switches itself off (at most 30 minutes)");
  } else {
    steps.push_back("Build the " + spec.osSpec.name + " " + spec.osSpec.version + " disk (" + diskSize +
                    ") with the BuildKit baker from " + spec.osSpec.image);
    steps.push_back("Add the Kubernetes distribution " + spec.kubernetesSpec.image + " (" + resolvedImage + ")");
  }
  steps.push_back("Convert the disk to a stream-optimised VMDK and package the OVA");
  for (size_t i = 0; i < steps.size(); ++i) out << "  " << (i + 1) << ". " << steps[i] << "\n";

  out << "\nDisk size: " << diskSize;
  if (spec.diskSize) out << " (" << spec.diskSize->Value() << " bytes)";
  out << "\n\nArtifacts:\n";
  for (const std::string& file : {name + "-disk1.vmdk", std::string("manifest.json"), name + ".ovf", name + ".mf",
                                  name + ".ova", name + ".ova.sha256"}) {
    out << "  " << fs::Join(artifactsDir, file) << "\n";
  }
  out.flush();
}

}  // namespace cmd::internal
