/*
 * Tests ValidateConfig, which checks a BakeConfig against a baker's list of supported OS types and
 * reports only the first rule that fails. Two builders return a valid Windows configuration and a
 * valid Linux one. Each table case mutates one or two fields of a fresh copy and states the exact
 * message expected, or empty text when the result must be valid. The table is grouped by rule, and
 * one case shows the OS spec being checked before the disk size. Separate tests cover the RHEL
 * credential environment variables and ParseURL's acceptance and error wording.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "baker/bakery/validation.h"

namespace {

using namespace bakery;
using v1alpha1::Deb;
using v1alpha1::Repomd;

const std::vector<OSType> kWindows = {"windows"};
// List order matters: the rejection message prints the types in this order, as [ubuntu quarra
// rhel].
const std::vector<OSType> kLinux = {"ubuntu", "quarra", "rhel"};

// What the Windows disk orchestration produces for a valid document.
BakeConfig windowsConfig() {
  BakeConfig c;
  c.OSName = "windows";
  c.OSVersion = "2022";
  c.OSImage = "C:\\isos\\server2022.iso";
  // 42949672960 is 40 × 2^30 bytes, exactly the 40Gi floor that the disk rule sets for windows.
  c.DiskSize = "42949672960";
  c.BakeryType = "wmi";
  c.KubernetesDistributionImage = "registry.local/k8s/distro:v1.31.1";
  c.GToolsPath = "C:\\tools\\setup64.exe";
  // One local account with a non-blank name and password, as the Windows properties rule requires.
  c.WindowsProperties = v1alpha1::WindowsProperties{"KEY", {{"admin", "pw", "", "", ""}}};
  return c;
}

BakeConfig linuxConfig(const std::string& os) {
  BakeConfig c;
  c.OSName = os;
  c.OSVersion = "22.04";
  c.OSImage = "ubuntu:22.04";
  // 20Gi is exactly the Linux floor, so the disk cases can move just below or just onto it.
  c.DiskSize = "20Gi";
  c.BakeryType = "buildkit";
  c.KubernetesDistributionImage = "registry.local/k8s/distro:v1.31.1";
  Repomd repo;
  repo.name = "base";
  repo.baseURL = "https://repo.example/base";
  // 99 is the highest priority accepted; 0 and 100 both fail.
  repo.priority = 99;
  // The snapshot ends in .list and uses http with a host, which passes every snapshot rule; the $
  // placeholders count as ordinary path text.
  repo.snapshot = "http://snap.example/$releasever/$basearch/$updatenumber.list";
  v1alpha1::RepositorySpec repos;
  repos.repomds = {repo};
  repos.debs = {Deb{"main", "http://deb.example", {"stable"}, {"main"}}};
  repos.nugets = {{"feed", "https://nuget.example"}};
  // customRepoLifecycle accepts only remove or alwaysKeep, while baseRepoLifecycle also accepts
  // reenableAfterBake.
  repos.customRepoLifecycle = "alwaysKeep";
  repos.baseRepoLifecycle = "reenableAfterBake";
  c.CustomRepositorySpec = repos;
  c.CustomPackages = v1alpha1::PackageSpec{{{"curl", "8.0"}}, {{"telnet", ""}}};
  // The unit name needs a systemd type suffix, status must be enabled or disabled, and mask must
  // be masked or unmasked.
  c.Services = {{"sshd.service", "enabled", "masked", false}};
  c.Sysctls = {{"net.ipv4.ip_forward", "1"}};
  c.KernelParameters = {{"quiet", "1"}};
  return c;
}

// Builds a string of n copies of c, used to sit one character past each length limit.
std::string repeat(size_t n, char c = 'x') { return std::string(n, c); }

struct Case {
  const char* name;
  bool windows;  // start from the Windows configuration (else ubuntu)
  std::function<void(BakeConfig&)> mutate;
  std::string want;  // "" = valid
};

class ValidationTest : public ::testing::TestWithParam<Case> {};

TEST_P(ValidationTest, FirstFailingRuleDecides) {
  const Case& c = GetParam();
  BakeConfig config = c.windows ? windowsConfig() : linuxConfig("ubuntu");
  // mutate works on a fresh copy from the builder, so no case can affect another.
  c.mutate(config);
  errors::Error err = ValidateConfig(c.windows ? kWindows : kLinux, config);
  // A null error is compared as empty text, which matches the empty want of the valid cases.
  EXPECT_EQ(err ? err.Message() : "", c.want);
}

// These helpers dereference CustomRepositorySpec, which only linuxConfig fills, so cases that use
// them must set windows to false.
auto repomd(std::function<void(Repomd&)> f) {
  return [f](BakeConfig& c) { f(c.CustomRepositorySpec->repomds[0]); };
}
auto deb(std::function<void(Deb&)> f) {
  return [f](BakeConfig& c) { f(c.CustomRepositorySpec->debs[0]); };
}

// The largest values accepted are 16 characters for the OS version; 256 for images, names and deb
// components; and 64 for package names and versions. Disk size takes quantity syntax, so
// 21474836480 bytes (20 GiB) passes for ubuntu but fails the 40Gi Windows floor, and 19.5Gi fails
// the 20Gi floor. Snapshot513 builds a URL of 9 + 500 + 5 = 514 characters. An upper-case scheme
// passes. gToolsPath is checked only for Windows and may be empty, a backslash path, a UNC path or
// an https URL.
const Case kCases[] = {
    {"WindowsValid", true, [](BakeConfig&) {}, ""},
    {"LinuxValid", false, [](BakeConfig&) {}, ""},
    // 1. OS type
    {"OSNameEmpty", true, [](BakeConfig& c) { c.OSName = ""; }, "OS name is required"},
    {"OSNameCapitalised", true, [](BakeConfig& c) { c.OSName = "Windows"; },
     "unsupported OS type: Windows, supported types: [windows]"},
    {"LinuxBakerRefusesWindows", false, [](BakeConfig& c) { c.OSName = "windows"; },
     "unsupported OS type: windows, supported types: [ubuntu quarra rhel]"},
    // 2. OS spec
    {"Version16", true, [](BakeConfig& c) { c.OSVersion = repeat(16); }, ""},
    {"Version17", true, [](BakeConfig& c) { c.OSVersion = repeat(17); },
     "OS version must be between 1 and 16 characters, got length: 17"},
    {"VersionEmpty", true, [](BakeConfig& c) { c.OSVersion = ""; }, "OS version is required"},
    {"ImageEmpty", true, [](BakeConfig& c) { c.OSImage = ""; }, "OS image is required"},
    {"Image257", true, [](BakeConfig& c) { c.OSImage = repeat(257); },
     "OS image must be between 1 and 256 characters, got length: 257"},
    // 3. Kubernetes spec
    {"KubernetesEmpty", true, [](BakeConfig& c) { c.KubernetesDistributionImage = ""; },
     "Kubernetes distribution image is required"},
    {"Kubernetes257", true, [](BakeConfig& c) { c.KubernetesDistributionImage = repeat(257); },
     "Kubernetes image must be between 1 and 256 characters, got length: 257"},
    // 4. Disk size
    {"Disk40GiWindows", true, [](BakeConfig& c) { c.DiskSize = "40Gi"; }, ""},
    {"Disk39GiWindows", true, [](BakeConfig& c) { c.DiskSize = "39Gi"; },
     "disk size must be at least 40Gi for windows, got: 39Gi"},
    {"DefaultDiskBytesWindows", true, [](BakeConfig& c) { c.DiskSize = "21474836480"; },
     "disk size must be at least 40Gi for windows, got: 21474836480"},
    {"Disk20GiLinux", false, [](BakeConfig& c) { c.DiskSize = "21474836480"; }, ""},
    {"Disk19GiLinux", false, [](BakeConfig& c) { c.DiskSize = "19.5Gi"; },
     "disk size must be at least 20Gi for ubuntu, got: 19.5Gi"},
    {"DiskEmpty", true, [](BakeConfig& c) { c.DiskSize = ""; }, "disk size is required"},
    {"DiskBad", true, [](BakeConfig& c) { c.DiskSize = "40 GB"; },
     "invalid disk size format: quantities must match the regular expression "
     "'^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$'"},
    // 5. Packages
    {"PackageNameEmpty", false, [](BakeConfig& c) { c.CustomPackages->absent[0].name = ""; },
     "packages.absent[0]: package name is required"},
    {"PackageName65", false, [](BakeConfig& c) { c.CustomPackages->present[0].name = repeat(65); },
     "packages.present[0]: package name must be between 1 and 64 characters, got length: 65"},
    {"PackageVersion65", false, [](BakeConfig& c) { c.CustomPackages->present[0].version = repeat(65); },
     "packages.present[0]: package version must be between 1 and 64 characters, got length: 65"},
    {"Packages257", false, [](BakeConfig& c) { c.CustomPackages->present.assign(257, {"p", ""}); },
     "packages.present cannot exceed 256 items, got: 257"},
    // 6. Repositories
    {"Priority0", false, repomd([](Repomd& r) { r.priority = 0; }),
     "repomds[0]: priority must be between 1 and 99, got: 0"},
    {"Priority100", false, repomd([](Repomd& r) { r.priority = 100; }),
     "repomds[0]: priority must be between 1 and 99, got: 100"},
    {"BaseURLEmpty", false, repomd([](Repomd& r) { r.baseURL = ""; }), "repomds[0]: baseURL is required"},
    {"SnapshotWithoutList", false, repomd([](Repomd& r) { r.snapshot = "http://snap.example/$releasever/x"; }),
     "repomds[0]: snapshot URL must end with .list"},
    {"SnapshotFTP", false, repomd([](Repomd& r) { r.snapshot = "ftp://snap.example/a.list"; }),
     "repomds[0]: snapshot URL must use http or https scheme, got: ftp"},
    {"SnapshotNoHost", false, repomd([](Repomd& r) { r.snapshot = "http:///path/a.list"; }),
     "repomds[0]: snapshot URL must have a host"},
    {"SnapshotBadHost", false, repomd([](Repomd& r) { r.snapshot = "http://a b/x.list"; }),
     "repomds[0]: snapshot URL is not a valid URL: parse \"http://a b/x.list\": invalid character \" \" in host name"},
    {"SnapshotBadPort", false, repomd([](Repomd& r) { r.snapshot = "https://h:x/a.list"; }),
     "repomds[0]: snapshot URL is not a valid URL: parse \"https://h:x/a.list\": invalid port \":x\" after host"},
    {"SnapshotBadEscape", false, repomd([](Repomd& r) { r.snapshot = "https://h/%zz.list"; }),
     "repomds[0]: snapshot URL is not a valid URL: parse \"https://h/%zz.list\": invalid URL escape \"%zz\""},
    {"SnapshotUpperScheme", false, repomd([](Repomd& r) { r.snapshot = "HTTPS://h/a.list"; }), ""},
    {"Snapshot513", false, repomd([](Repomd& r) { r.snapshot = "http://h/" + repeat(500) + ".list"; }),
     "repomds[0]: snapshot URL must not exceed 512 characters, got length: 514"},
    {"DebNoSuite", false, deb([](Deb& d) { d.suites.clear(); }), "debs[0]: at least one suite is required"},
    {"DebLongComponent", false, deb([](Deb& d) { d.components = {"", repeat(257)}; }),
     "debs[0]: components[1] must not exceed 256 characters, got length: 257"},
    {"NugetLocation", false, [](BakeConfig& c) { c.CustomRepositorySpec->nugets[0].location = ""; },
     "nugets[0]: location is required"},
    {"CustomLifecycle", false, [](BakeConfig& c) { c.CustomRepositorySpec->customRepoLifecycle = "reenableAfterBake"; },
     "customRepoLifecycle must be 'remove' or 'alwaysKeep', got: reenableAfterBake"},
    {"BaseLifecycle", false, [](BakeConfig& c) { c.CustomRepositorySpec->baseRepoLifecycle = "keep"; },
     "baseRepoLifecycle must be 'remove', 'alwaysKeep', or 'reenableAfterBake', got: keep"},
    // 7. Services
    {"ServiceWithoutSuffix", false, [](BakeConfig& c) { c.Services[0].name = "sshd"; },
     "services[0]: name must have a valid systemd unit type suffix (e.g., .service, .socket, etc.)"},
    {"ServiceStatusOn", false, [](BakeConfig& c) { c.Services[0].status = "on"; },
     "services[0]: status must be 'enabled' or 'disabled', got: on"},
    {"ServiceMask", false, [](BakeConfig& c) { c.Services[0].mask = "hidden"; },
     "services[0]: mask must be 'masked' or 'unmasked', got: hidden"},
    {"ServiceTimer", false, [](BakeConfig& c) { c.Services[0].name = "backup.timer"; }, ""},
    // 8-9. Sysctls and kernel parameters
    {"SysctlValue", false, [](BakeConfig& c) { c.Sysctls[0].value = ""; }, "sysctls[0]: value is required"},
    {"KernelName257", false, [](BakeConfig& c) { c.KernelParameters[0].name = repeat(257); },
     "kernelParameters[0]: name must be between 1 and 256 characters, got length: 257"},
    // 10. Guest tools path
    {"GToolsForwardSlash", true, [](BakeConfig& c) { c.GToolsPath = "C:/tools/setup64.exe"; },
     "gToolsPath must be a valid Windows path or URL"},
    {"GToolsUNC", true, [](BakeConfig& c) { c.GToolsPath = "\\\\share\\setup64.exe"; }, ""},
    {"GToolsHTTPS", true, [](BakeConfig& c) { c.GToolsPath = "https://tools.example/setup64.exe"; }, ""},
    {"GToolsEmpty", true, [](BakeConfig& c) { c.GToolsPath = ""; }, ""},
    {"GToolsIgnoredForLinux", false, [](BakeConfig& c) { c.GToolsPath = "relative"; }, ""},
    // 12. Windows properties
    {"Accounts16", true, [](BakeConfig& c) { c.WindowsProperties->localAccounts.assign(16, {"a", "p", "", "", ""}); }, ""},
    {"Accounts17", true, [](BakeConfig& c) { c.WindowsProperties->localAccounts.assign(17, {"a", "p", "", "", ""}); },
     "windowsProperties.localAccounts: at most 16 entries, got 17"},
    {"AccountBlankPassword", true, [](BakeConfig& c) { c.WindowsProperties->localAccounts[0].password = "   "; },
     "windowsProperties.localAccounts[0]: password is required"},
    {"AccountUnicodeBlankName", true, [](BakeConfig& c) { c.WindowsProperties->localAccounts[0].name = "\u00a0\t"; },
     "windowsProperties.localAccounts[0]: name is required"},
    // Rule order: the OS spec is checked before the disk size.
    {"FirstFailureOnly", true, [](BakeConfig& c) { c.OSVersion = ""; c.DiskSize = "1"; }, "OS version is required"},
};

// Each instance is named by its case's name field. The account cases show a limit of 16 local
// accounts, and a name or password made only of whitespace, including a no-break space, counts as
// missing.
INSTANTIATE_TEST_SUITE_P(Rules, ValidationTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Credentials are required only when the OS is rhel, the username is checked before the password,
// and a variable set to empty text counts as not set. Both variables are cleared at the start and
// at the end so that leftovers cannot change other tests.
TEST(ValidationRHELTest, CredentialsAreRequiredOnlyForRHEL) {
  unsetenv("RH_USERNAME");
  unsetenv("RH_PASSWORD");
  BakeConfig rhel = linuxConfig("rhel");
  EXPECT_EQ(ValidateConfig(kLinux, rhel).Message(),
            "RH_USERNAME environment variable is required for RHEL builds but is not set");
  EXPECT_FALSE(ValidateConfig(kLinux, linuxConfig("ubuntu")));
  setenv("RH_USERNAME", "user", 1);
  setenv("RH_PASSWORD", "", 1);
  EXPECT_EQ(ValidateConfig(kLinux, rhel).Message(),
            "RH_PASSWORD environment variable is required for RHEL builds but is not set");
  setenv("RH_PASSWORD", "secret", 1);
  EXPECT_FALSE(ValidateConfig(kLinux, rhel));
  unsetenv("RH_USERNAME");
  unsetenv("RH_PASSWORD");
}

// Parsing follows Go's net/url rules. The host keeps its port and any brackets, userinfo is
// removed from it, an opaque URL such as mailto has an empty host, and //h/p gives an empty
// scheme. 1a:b has no valid scheme because a scheme must start with a letter, so the colon falls
// in the first path segment and is refused. Errors quote the input with Go escaping, so a tab
// shows as \t.
TEST(ParseURLTest, FollowsNetURLRules) {
  struct Case {
    const char* in;
    const char* scheme;
    const char* host;
    const char* err;
  } cases[] = {
      {"http://h.example:8080/a.list?x=1#frag", "http", "h.example:8080", nullptr},
      {"https://user:pw@h/a", "https", "h", nullptr},
      {"http://[::1]:80/a", "http", "[::1]:80", nullptr},
      {"mailto:x@y", "mailto", "", nullptr},
      {"//h/p", "", "h", nullptr},
      {"http://[::1/a", nullptr, nullptr, "parse \"http://[::1/a\": missing ']' in host"},
      {":x", nullptr, nullptr, "parse \":x\": missing protocol scheme"},
      {"a:b/c:d", "a", "", nullptr},
      {"1a:b", nullptr, nullptr, "parse \"1a:b\": first path segment in URL cannot contain colon"},
      {"http://h/a\tb", nullptr, nullptr, "parse \"http://h/a\\tb\": net/url: invalid control character in URL"},
      {"http://a{b}/x", nullptr, nullptr, "parse \"http://a{b}/x\": invalid character \"{\" in host name"},
      {"http://u^@h/", nullptr, nullptr, "parse \"http://u^@h/\": net/url: invalid userinfo"},
      {"http://h/#%zz", nullptr, nullptr, "parse \"http://h/#%zz\": invalid URL escape \"%zz\""},
  };
  for (const auto& c : cases) {
    auto got = ParseURL(c.in);
    if (c.err) {
      ASSERT_FALSE(got.ok()) << c.in;
      EXPECT_EQ(got.error().Message(), c.err);
    } else {
      // A failed parse in this branch prints its error text next to the input to show why the URL
      // was refused.
      ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().Message();
      EXPECT_EQ(got->scheme, c.scheme) << c.in;
      EXPECT_EQ(got->host, c.host) << c.in;
    }
  }
}

}  // namespace
