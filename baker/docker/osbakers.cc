// The OS-specific builders (ubuntu, quarra, rhel) and their selection. Each
// starts from the root file system image named by the OS image, applies the
// repositories, packages, CA roots, sysctls and kernel parameters of the image
// configuration, and bakes the final state into a root file system tar.
#include <cstdlib>

#include "baker/docker/docker.h"
#include "platform/slog/slog.h"
#include "platform/strfmt/strfmt.h"

namespace docker {

namespace {

const buildkit::Owner kRoot{};

// Quotes a word for a POSIX shell.
std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// File names derived from user-given names keep to a safe alphabet.
std::string safeFileName(const std::string& s) {
  std::string out;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == '.';
    out += ok ? c : '_';
  }
  if (out.empty() || out[0] == '.') out = "_" + out;
  return out;
}

// The network of the steps that download packages. Everything else runs
// without a network.
Result<buildkit::NetworkMode> packageNetwork() {
  const char* v = std::getenv("KR_BUILDKIT_PACKAGE_NETWORK");
  std::string s = v ? v : "";
  if (s.empty() || s == "sandbox") return buildkit::NetworkMode::kSandbox;
  if (s == "host") return buildkit::NetworkMode::kHost;
  if (s == "none") return buildkit::NetworkMode::kNone;
  return strfmt::Errorf("invalid KR_BUILDKIT_PACKAGE_NETWORK %q: use sandbox, host or none", s);
}

class osBuilder : public LinuxBaker {
 public:
  osBuilder(LinuxBakerFactory f, buildkit::NetworkMode net) : f_(std::move(f)), net_(net) {}

  Result<State> GetRawState(const Context&) override {
    if (f_.OSImage.empty()) return strfmt::Errorf("no OS image given for %s-%s", f_.OSName, f_.OSVersion);
    return State::Image(f_.OSImage);
  }

  State CustomiseOS(const State& state) override {
    State st = state;
    bool customRepos = f_.RepositorySpec && hasCustomRepos(*f_.RepositorySpec);
    std::string baseLifecycle = f_.RepositorySpec ? f_.RepositorySpec->baseRepoLifecycle : "";
    std::string customLifecycle = f_.RepositorySpec ? f_.RepositorySpec->customRepoLifecycle : "";
    if (customRepos) st = addRepositories(st, *f_.RepositorySpec);
    // Base repositories that must not serve the bake are set aside while the
    // packages are installed.
    bool setAside = baseLifecycle == v1alpha1::kLifecycleRemove || baseLifecycle == v1alpha1::kLifecycleReenableAfterBake;
    if (setAside) st = st.Run(setAsideBaseRepos());
    if (!f_.CARoot.empty()) st = addCARoots(st);
    if (f_.CustomPackages) st = applyPackages(st, *f_.CustomPackages);
    if (setAside) {
      st = st.Run(baseLifecycle == v1alpha1::kLifecycleRemove ? dropBaseRepos() : restoreBaseRepos());
    }
    if (customRepos && customLifecycle == v1alpha1::kLifecycleRemove) st = st.Run(removeCustomRepos());
    if (!f_.Sysctls.empty()) {
      std::string conf = "# Kernel settings of the image configuration.\n";
      for (const auto& s : f_.Sysctls) conf += s.key + " = " + s.value + "\n";
      st = st.Mkdir("/etc/sysctl.d", 0755, true).Mkfile("/etc/sysctl.d/99-kr-image.conf", 0644, conf, kRoot);
    }
    if (!f_.KernelParameters.empty()) st = applyKernelParameters(st);
    return st;
  }

  errors::Error BakeSysPrepLayer(const Context& ctx, const std::string& artifactsDir, const State& state) override {
    std::string tarPath = artifactsDir + "/" + RootFSTarName(f_.OSName, f_.OSVersion);
    if (auto res = BuildState(ctx, tarPath, {}, state); !res) return res.error();
    return {};
  }

 protected:
  virtual bool hasCustomRepos(const v1alpha1::RepositorySpec& r) const = 0;
  virtual State addRepositories(const State& st, const v1alpha1::RepositorySpec& r) const = 0;
  virtual std::string setAsideBaseRepos() const = 0;
  virtual std::string restoreBaseRepos() const = 0;
  virtual std::string dropBaseRepos() const = 0;
  virtual std::string removeCustomRepos() const = 0;
  virtual State addCARoots(const State& st) const = 0;
  virtual State applyPackages(const State& st, const v1alpha1::PackageSpec& p) const = 0;
  virtual State applyKernelParameters(const State& st) const = 0;

  std::string kernelArgs() const {
    std::string args;
    for (const auto& k : f_.KernelParameters) args += (args.empty() ? "" : " ") + k.name + "=" + k.value;
    return args;
  }

  LinuxBakerFactory f_;
  buildkit::NetworkMode net_;
};

// Ubuntu: apt sources, apt-get, update-ca-certificates, a GRUB drop-in.
class ubuntuBuilder final : public osBuilder {
 public:
  using osBuilder::osBuilder;

 protected:
  bool hasCustomRepos(const v1alpha1::RepositorySpec& r) const override { return !r.debs.empty(); }

  State addRepositories(const State& st, const v1alpha1::RepositorySpec& r) const override {
    State out = st.Mkdir("/etc/apt/sources.list.d", 0755, true);
    for (const auto& d : r.debs) {
      std::string list = "# Repository " + d.name + " of the image configuration.\n";
      for (const auto& suite : d.suites) {
        list += "deb " + d.url + " " + suite;
        for (const auto& c : d.components) list += " " + c;
        list += "\n";
      }
      out = out.Mkfile("/etc/apt/sources.list.d/kr-" + safeFileName(d.name) + ".list", 0644, list, kRoot);
    }
    return out;
  }
  std::string setAsideBaseRepos() const override {
    return "sh -c 'mkdir -p /etc/apt/kr-base && { [ ! -f /etc/apt/sources.list ] || mv /etc/apt/sources.list "
           "/etc/apt/kr-base/; } && for f in /etc/apt/sources.list.d/*; do case \"$f\" in */kr-*) ;; *) [ ! -e "
           "\"$f\" ] || mv \"$f\" /etc/apt/kr-base/ ;; esac; done'";
  }
  std::string restoreBaseRepos() const override {
    return "sh -c 'for f in /etc/apt/kr-base/*; do case \"$f\" in */sources.list) mv \"$f\" /etc/apt/ ;; *) [ ! -e "
           "\"$f\" ] || mv \"$f\" /etc/apt/sources.list.d/ ;; esac; done; rmdir /etc/apt/kr-base'";
  }
  std::string dropBaseRepos() const override { return "rm -rf /etc/apt/kr-base"; }
  std::string removeCustomRepos() const override { return "sh -c 'rm -f /etc/apt/sources.list.d/kr-*.list'"; }

  State addCARoots(const State& st) const override {
    return st.Mkdir("/usr/local/share/ca-certificates", 0755, true)
        .Mkfile("/usr/local/share/ca-certificates/kr-ca-roots.crt", 0644, f_.CARoot, kRoot)
        .Run("update-ca-certificates");
  }

  State applyPackages(const State& st, const v1alpha1::PackageSpec& p) const override {
    buildkit::ExecOptions opts{net_, {"DEBIAN_FRONTEND=noninteractive"}};
    State out = st;
    if (!p.present.empty()) {
      std::string cmd = "apt-get install -y --no-install-recommends";
      for (const auto& pkg : p.present) cmd += " " + shellQuote(pkg.version.empty() ? pkg.name : pkg.name + "=" + pkg.version);
      out = out.Run("apt-get update", opts).Run(cmd, opts);
    }
    if (!p.absent.empty()) {
      std::string cmd = "apt-get purge -y";
      for (const auto& pkg : p.absent) cmd += " " + shellQuote(pkg.name);
      out = out.Run(cmd, opts);
    }
    if (!p.present.empty()) out = out.Run("sh -c 'apt-get clean && rm -rf /var/lib/apt/lists/*'", opts);
    return out;
  }

  State applyKernelParameters(const State& st) const override {
    std::string cfg = "# Kernel parameters of the image configuration.\nGRUB_CMDLINE_LINUX_DEFAULT=\"$GRUB_CMDLINE_LINUX_DEFAULT " +
                      kernelArgs() + "\"\n";
    return st.Mkdir("/etc/default/grub.d", 0755, true)
        .Mkfile("/etc/default/grub.d/99-kr-kernel-parameters.cfg", 0644, cfg, kRoot);
  }
};

// quarra and RHEL: yum repository files, tdnf or dnf, update-ca-trust, grubby.
class rpmBuilder final : public osBuilder {
 public:
  rpmBuilder(LinuxBakerFactory f, buildkit::NetworkMode net, std::string tool)
      : osBuilder(std::move(f), net), tool_(std::move(tool)) {}

 protected:
  bool hasCustomRepos(const v1alpha1::RepositorySpec& r) const override { return !r.repomds.empty(); }

  State addRepositories(const State& st, const v1alpha1::RepositorySpec& r) const override {
    State out = st.Mkdir("/etc/yum.repos.d", 0755, true);
    for (const auto& m : r.repomds) {
      std::string id = safeFileName(m.name);
      std::string repo = "[" + id + "]\nname=" + m.name + "\nbaseurl=" + m.baseURL + "\nenabled=" +
                         (m.enabled.value_or(true) ? "1" : "0") + "\nsslverify=" + (m.sslVerify ? "1" : "0") +
                         "\npriority=" + std::to_string(m.priority) + "\n";
      if (tool_ == "tdnf" && m.skipMdFilelists) repo += "skip_md_filelists=1\n";
      out = out.Mkfile("/etc/yum.repos.d/kr-" + id + ".repo", 0644, repo, kRoot);
    }
    return out;
  }
  std::string setAsideBaseRepos() const override {
    return "sh -c 'mkdir -p /etc/yum.repos.d/kr-base && for f in /etc/yum.repos.d/*.repo; do case \"$f\" in "
           "*/kr-*) ;; *) [ ! -e \"$f\" ] || mv \"$f\" /etc/yum.repos.d/kr-base/ ;; esac; done'";
  }
  std::string restoreBaseRepos() const override {
    return "sh -c 'for f in /etc/yum.repos.d/kr-base/*; do [ ! -e \"$f\" ] || mv \"$f\" /etc/yum.repos.d/; done; "
           "rmdir /etc/yum.repos.d/kr-base'";
  }
  std::string dropBaseRepos() const override { return "rm -rf /etc/yum.repos.d/kr-base"; }
  std::string removeCustomRepos() const override { return "sh -c 'rm -f /etc/yum.repos.d/kr-*.repo'"; }

  State addCARoots(const State& st) const override {
    return st.Mkdir("/etc/pki/ca-trust/source/anchors", 0755, true)
        .Mkfile("/etc/pki/ca-trust/source/anchors/kr-ca-roots.crt", 0644, f_.CARoot, kRoot)
        .Run("update-ca-trust extract");
  }

  State applyPackages(const State& st, const v1alpha1::PackageSpec& p) const override {
    buildkit::ExecOptions opts{net_, {}};
    State out = st;
    if (!p.present.empty()) {
      std::string cmd = tool_ + " install -y";
      for (const auto& pkg : p.present) cmd += " " + shellQuote(pkg.version.empty() ? pkg.name : pkg.name + "-" + pkg.version);
      out = out.Run(cmd, opts);
    }
    if (!p.absent.empty()) {
      std::string cmd = tool_ + " remove -y";
      for (const auto& pkg : p.absent) cmd += " " + shellQuote(pkg.name);
      out = out.Run(cmd, opts);
    }
    if (!p.present.empty()) out = out.Run(tool_ + " clean all", opts);
    return out;
  }

  State applyKernelParameters(const State& st) const override {
    return st.RunArgs({"grubby", "--update-kernel=ALL", "--args=" + kernelArgs()});
  }

 private:
  std::string tool_;
};

Result<std::unique_ptr<LinuxBaker>> newBuilder(const LinuxBakerFactory& f, const std::string& tool) {
#ifdef _WIN32
  (void)f;
  (void)tool;
  return errors::New("Linux baker operations are not supported on Windows");
#else
  auto net = packageNetwork();
  if (!net) return net.error();
  if (tool == "apt-get") return std::unique_ptr<LinuxBaker>(std::make_unique<ubuntuBuilder>(f, *net));
  return std::unique_ptr<LinuxBaker>(std::make_unique<rpmBuilder>(f, *net, tool));
#endif
}

}  // namespace

std::string RootFSTarName(const std::string& osName, const std::string& osVersion) {
  return osName + "-" + osVersion + "-rootfs.tar";
}

Result<std::unique_ptr<LinuxBaker>> NewUbuntuBaker(const LinuxBakerFactory& f) { return newBuilder(f, "apt-get"); }
Result<std::unique_ptr<LinuxBaker>> NewQuarraBaker(const LinuxBakerFactory& f) { return newBuilder(f, "tdnf"); }
Result<std::unique_ptr<LinuxBaker>> NewRhelBaker(const LinuxBakerFactory& f) { return newBuilder(f, "dnf"); }

LinuxBakerFactory NewLinuxBakeryFactory(std::string osName, std::string osVersion, std::string osImage,
                                        std::string kubernetesDistributionImage, std::string caRoot,
                                        std::optional<v1alpha1::RepositorySpec> repositorySpec,
                                        std::vector<v1alpha1::Sysctl> sysctls,
                                        std::optional<v1alpha1::PackageSpec> customPackages,
                                        std::vector<v1alpha1::KernelParameter> kernelParameters) {
  return LinuxBakerFactory{std::move(osName),        std::move(osVersion),      std::move(osImage),
                           std::move(kubernetesDistributionImage), std::move(caRoot), std::move(repositorySpec),
                           std::move(sysctls),       std::move(customPackages), std::move(kernelParameters)};
}

Result<std::unique_ptr<LinuxBaker>> CreateLinuxBaker(const LinuxBakerFactory& f) {
  if (f.OSName == "rhel") return NewRhelBaker(f);
  if (f.OSName == "quarra") return NewQuarraBaker(f);
  if (f.OSName == "ubuntu") return NewUbuntuBaker(f);
  slog::Info("Image Baker does not bake this Kubernetes Release Image...yet", slog::String("os", f.OSName));
  return strfmt::Errorf("unsupported os image by image baker: %v", f.OSImage);
}

}  // namespace docker
