#include <gtest/gtest.h>

#include <cstdlib>

#include "baker/api/v1alpha1/defaults.h"
#include "baker/api/v1alpha1/scheme.h"

namespace {

using namespace v1alpha1;

Result<Image> decode(const std::string& text) {
  auto codecs = NewSchemeAndCodecs();
  if (!codecs) return codecs.error();
  Image image;
  if (auto err = codecs->UniversalDecoder().Decode(text, &image)) return err;
  return image;
}

Image decodeAndDefault(const std::string& text) {
  auto image = decode(text);
  EXPECT_TRUE(image.ok()) << image.error().Message();
  Image out = image.ok() ? *image : Image{};
  SetObjectDefaults_Image(&out);
  return out;
}

const char* const kFullDocument = R"(apiVersion: imageconfiguration.ostrel.com/v1alpha1
kind: Image
metadata:
  name: win2022-k8s
  labels: {team: nodes}
spec:
  osSpec:
    name: windows
    version: "2022"
    image: C:\isos\server2022.iso
    gtoolsPath: \\share\tools\setup64.exe
    virtualSwitch: External
  kubernetesSpec:
    image: registry.local/k8s/distro:v1.31.1
  packages:
    present:
      - name: curl
        version: "8.0"
    absent: [{name: telnet}]
  repositorySpec:
    repomds:
      - name: base
        baseURL: https://repo.example/base
        enabled: false
        priority: 5
        snapshot: http://snap.example/$releasever/$basearch/$updatenumber.list
      - name: extra
        baseURL: https://repo.example/extra
        sslVerify: false
    debs:
      - name: main
        url: http://deb.example
        suites: [stable]
        components: [main, contrib]
    nugets: [{name: feed, location: https://nuget.example}]
    baseRepoLifecycle: reenableAfterBake
  services:
    - {name: sshd.service, status: enabled, mask: unmasked, override: yes}
  sysctls: [{key: net.ipv4.ip_forward, value: "1"}]
  kernelParameters: [{name: quiet, value: "true"}]
  windowsRegistries:
    - {key: HKLM\Software\X, name: Val, type: DWORD, integerValue: 0x10}
  customOVFProperties:
    vmx: {version: 19}
  windowsProperties:
    productKey: AAAAA-BBBBB-CCCCC-DDDDD-EEEEE
    localAccounts:
      - {name: admin, password: secret, group: Administrators}
  diskSize: 60Gi
  unknownKey: dropped
)";

TEST(ImageDocumentTest, DecodesEveryRecordOfAFullDocument) {
  auto got = decode(kFullDocument);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  const Image& img = *got;
  EXPECT_EQ(img.GetObjectKind(), (GroupVersionKind{"imageconfiguration.ostrel.com", "v1alpha1", "Image"}));
  EXPECT_EQ(img.GetName(), "win2022-k8s");
  EXPECT_EQ(img.GetLabels().at("team"), "nodes");
  const Spec& s = img.spec;
  EXPECT_EQ(s.osSpec, (OSSpec{"windows", "2022", "C:\\isos\\server2022.iso", "\\\\share\\tools\\setup64.exe", "External"}));
  EXPECT_EQ(s.kubernetesSpec.image, "registry.local/k8s/distro:v1.31.1");
  ASSERT_TRUE(s.packages);
  EXPECT_EQ(s.packages->present, (std::vector<Package>{{"curl", "8.0"}}));
  EXPECT_EQ(s.packages->absent, (std::vector<Package>{{"telnet", ""}}));
  ASSERT_TRUE(s.repositorySpec);
  ASSERT_EQ(s.repositorySpec->repomds.size(), 2u);
  EXPECT_EQ(s.repositorySpec->repomds[0].enabled, std::optional<bool>(false));
  EXPECT_EQ(s.repositorySpec->repomds[0].priority, 5);
  EXPECT_EQ(s.repositorySpec->repomds[0].snapshot, "http://snap.example/$releasever/$basearch/$updatenumber.list");
  EXPECT_FALSE(s.repositorySpec->repomds[1].enabled.has_value());
  EXPECT_EQ(s.repositorySpec->debs, (std::vector<Deb>{{"main", "http://deb.example", {"stable"}, {"main", "contrib"}}}));
  EXPECT_EQ(s.repositorySpec->nugets, (std::vector<NuGet>{{"feed", "https://nuget.example"}}));
  EXPECT_EQ(s.repositorySpec->baseRepoLifecycle, "reenableAfterBake");
  EXPECT_EQ(s.repositorySpec->customRepoLifecycle, "");
  EXPECT_EQ(s.services, (std::vector<ServiceOpts>{{"sshd.service", "enabled", "unmasked", true}}));
  EXPECT_EQ(s.sysctls, (std::vector<Sysctl>{{"net.ipv4.ip_forward", "1"}}));
  EXPECT_EQ(s.kernelParameters, (std::vector<KernelParameter>{{"quiet", "true"}}));
  EXPECT_EQ(s.windowsRegistries, (std::vector<WindowsRegistry>{{"HKLM\\Software\\X", "Val", "DWORD", "", 16}}));
  EXPECT_EQ(s.customOVFProperties->vmx.version, 19);
  EXPECT_EQ(s.windowsProperties->productKey, "AAAAA-BBBBB-CCCCC-DDDDD-EEEEE");
  EXPECT_EQ(s.windowsProperties->localAccounts,
            (std::vector<WindowsLocalAccount>{{"admin", "secret", "", "", "Administrators"}}));
  EXPECT_EQ(s.diskSize->Value(), 60LL << 30);

  // The JSON form decodes to the same document.
  auto again = decode(EncodeJSON(img));
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_EQ(*again, img);
}

TEST(ImageDocumentTest, DecodingFillsNothingAndDefaultingFillsEverything) {
  auto bare = decode("spec:\n  osSpec: {name: windows}\n");
  ASSERT_TRUE(bare.ok()) << bare.error().Message();
  EXPECT_EQ(bare->apiVersion, "");
  EXPECT_EQ(bare->kind, "");
  EXPECT_FALSE(bare->spec.diskSize || bare->spec.repositorySpec || bare->spec.customOVFProperties ||
               bare->spec.windowsProperties);

  unsetenv("KR_WINDOWS_PRODUCT_KEY");
  Image img = decodeAndDefault("spec:\n  osSpec: {name: windows}\n");
  EXPECT_EQ(img.apiVersion, "imageconfiguration.ostrel.com/v1alpha1");
  EXPECT_EQ(img.kind, "Image");
  EXPECT_EQ(img.spec.diskSize->String(), "20Gi");
  EXPECT_EQ(img.spec.diskSize->Value(), 21474836480);
  EXPECT_EQ(img.spec.customOVFProperties->vmx.version, 21);
  ASSERT_TRUE(img.spec.repositorySpec);
  EXPECT_TRUE(img.spec.repositorySpec->repomds.empty());
  EXPECT_EQ(img.spec.repositorySpec->customRepoLifecycle, "alwaysKeep");
  EXPECT_EQ(img.spec.repositorySpec->baseRepoLifecycle, "alwaysKeep");
  EXPECT_EQ(img.spec.windowsProperties->productKey, "VDYBN-27WPP-V4HQT-9VMD4-VMK7H");
  EXPECT_TRUE(img.spec.windowsProperties->localAccounts.empty());

  // The built-in key is a setting; a key in the document wins over it.
  setenv("KR_WINDOWS_PRODUCT_KEY", "XXXXX-XXXXX-XXXXX-XXXXX-XXXXX", 1);
  EXPECT_EQ(decodeAndDefault("spec: {windowsProperties: {localAccounts: []}}").spec.windowsProperties->productKey,
            "XXXXX-XXXXX-XXXXX-XXXXX-XXXXX");
  EXPECT_EQ(decodeAndDefault("spec: {windowsProperties: {productKey: K}}").spec.windowsProperties->productKey, "K");
  unsetenv("KR_WINDOWS_PRODUCT_KEY");
}

TEST(ImageDocumentTest, DefaultingTouchesOnlyWhatIsEmpty) {
  Image img = decodeAndDefault(R"(spec:
  repositorySpec:
    customRepoLifecycle: remove
    repomds:
      - {name: a, priority: 0, enabled: false, sslVerify: false}
      - {name: b, priority: 5}
  customOVFProperties: {vmx: {}}
  diskSize: 40Gi
  disksize: 99Gi
)");
  const auto& repos = *img.spec.repositorySpec;
  EXPECT_EQ(repos.customRepoLifecycle, "remove");
  EXPECT_EQ(repos.baseRepoLifecycle, "alwaysKeep");
  EXPECT_EQ(repos.repomds[0].priority, 99);
  EXPECT_EQ(repos.repomds[0].enabled, std::optional<bool>(false));
  EXPECT_TRUE(repos.repomds[0].sslVerify);
  EXPECT_EQ(repos.repomds[1].priority, 5);
  EXPECT_EQ(repos.repomds[1].enabled, std::optional<bool>(true));
  EXPECT_TRUE(repos.repomds[1].sslVerify);
  EXPECT_EQ(img.spec.customOVFProperties->vmx.version, 0);
  EXPECT_EQ(img.spec.diskSize->String(), "40Gi");

  // The disk size key in lower case is unknown: the default applies.
  EXPECT_EQ(decodeAndDefault("spec: {disksize: 99Gi}").spec.diskSize->String(), "20Gi");
}

TEST(ImageDocumentTest, AcceptsJSONAndKubernetesStyleScalars) {
  Image img = decodeAndDefault(
      R"({"kind":"Image","spec":{"osSpec":{"name":"ubuntu"},"diskSize":42949672960,)"
      R"("repositorySpec":{"repomds":[{"name":"r","enabled":true,"priority":7}]}}})");
  EXPECT_EQ(img.spec.osSpec.name, "ubuntu");
  EXPECT_EQ(img.spec.diskSize->Value(), 42949672960);
  EXPECT_EQ(img.spec.repositorySpec->repomds[0].priority, 7);

  // YAML 1.1 booleans, hexadecimal and integral floats, a quantity with blanks.
  img = decodeAndDefault("spec:\n  services: [{name: a.service, override: on}]\n"
                         "  repositorySpec: {repomds: [{name: r, enabled: no, priority: 1_0}]}\n"
                         "  customOVFProperties: {vmx: {version: 2.0e1}}\n  diskSize: ' 1.5Gi '\n");
  EXPECT_TRUE(img.spec.services[0].override_);
  EXPECT_EQ(img.spec.repositorySpec->repomds[0].enabled, std::optional<bool>(false));
  EXPECT_EQ(img.spec.repositorySpec->repomds[0].priority, 10);
  EXPECT_EQ(img.spec.customOVFProperties->vmx.version, 20);
  EXPECT_EQ(img.spec.diskSize->String(), "1536Mi");

  // Null values and an empty document leave everything absent.
  img = decodeAndDefault("# nothing but a comment\n");
  EXPECT_EQ(img.kind, "Image");
  EXPECT_EQ(decodeAndDefault("spec: {diskSize: null}").spec.diskSize->String(), "20Gi");
}

TEST(ImageDocumentTest, RefusesOtherKindsBadValuesAndBrokenText) {
  const std::string scheme = "\"baker/api/v1alpha1/scheme.cc:NewSchemeAndCodecs\"";
  struct Case {
    std::string doc;
    std::string want;
  } cases[] = {
      {"apiVersion: v1\nkind: Pod\n", "no kind \"Pod\" is registered for version \"v1\" in scheme " + scheme},
      {"kind: Pod\n",
       "no kind \"Pod\" is registered for version \"imageconfiguration.ostrel.com/v1alpha1\" in scheme " + scheme},
      {"apiVersion: other.io/v1\n",
       "no kind \"Image\" is registered for version \"other.io/v1\" in scheme " + scheme},
      {"apiVersion: a/b/c\n", "unexpected GroupVersion string: a/b/c"},
      {"apiVersion: imageconfiguration.ostrel.com/v1alpha1\nkind: ListOptions\n",
       "converting (v1.ListOptions) to (v1alpha1.Image): unknown conversion"},
      {"kind: 5\n",
       "couldn't get version/kind; json parse error: json: cannot unmarshal number into Go struct field .kind of type string"},
      {"- a\n",
       "couldn't get version/kind; json parse error: json: cannot unmarshal array into Go value of type struct { "
       "APIVersion string \"json:\\\"apiVersion,omitempty\\\"\"; Kind string \"json:\\\"kind,omitempty\\\"\" }"},
      {"spec: {diskSize: 40 GB}\n",
       "quantities must match the regular expression '^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$'"},
      {"spec: {diskSize: 40K}\n", "unable to parse quantity's suffix"},
      {"spec: {diskSize: {p\x8e\x96: 2}}\n", "error converting YAML to JSON: yaml: invalid leading UTF-8 octet"},
      {"spec: {osSpec: {version: 2022}}\n",
       "json: cannot unmarshal number into Go struct field OSSpec.spec.osSpec.version of type string"},
      {"spec: {osSpec: windows}\n",
       "json: cannot unmarshal string into Go struct field Spec.spec.osSpec of type v1alpha1.OSSpec"},
      {"spec: {services: {name: x}}\n",
       "json: cannot unmarshal object into Go struct field Spec.spec.services of type []v1alpha1.ServiceOpts"},
      {"spec: {repositorySpec: {repomds: [{priority: 99999999999}]}}\n",
       "json: cannot unmarshal number 99999999999 into Go struct field Repomd.spec.repositorySpec.repomds.priority of type int32"},
      {"spec: {repositorySpec: {repomds: [{priority: 1.5}]}}\n",
       "json: cannot unmarshal number 1.5 into Go struct field Repomd.spec.repositorySpec.repomds.priority of type int32"},
      {"spec: {repositorySpec: {debs: [{suites: [1]}]}}\n",
       "json: cannot unmarshal number into Go struct field Deb.spec.repositorySpec.debs.suites of type string"},
      {"metadata: {labels: [a]}\n",
       "json: cannot unmarshal array into Go struct field ObjectMeta.metadata.labels of type map[string]string"},
      {"spec: {customOVFProperties: {vmx: {version: .inf}}}\n",
       "error converting YAML to JSON: json: unsupported value: +Inf"},
      {"a: b: c\n", "error converting YAML to JSON: yaml: mapping values are not allowed in this context"},
      // Two faults: the first in key order is reported, as the converted JSON
      // object (keys sorted) is read.
      {"spec: {services: 1, customOVFProperties: 1}\n",
       "json: cannot unmarshal number into Go struct field Spec.spec.customOVFProperties of type v1alpha1.CustomOVFProperties"},
  };
  for (const auto& c : cases) {
    auto got = decode(c.doc);
    ASSERT_FALSE(got.ok()) << c.doc;
    EXPECT_EQ(got.error().Message(), c.want) << c.doc;
  }
}

// JSON text is read by Go's rules: its syntax errors, values in document
// order (the first wrong one is the error, even when a later duplicate would
// fit), and only integers in integer fields. YAML goes through its JSON form:
// keys sorted, each once with its last value, integral floats are integers.
TEST(ImageDocumentTest, JSONAndYAMLFormsKeepTheirOwnRules) {
  const std::string parseError = "couldn't get version/kind; json parse error: ";
  struct Case {
    std::string doc;
    std::string want;  // the error, or "name=<osSpec.name> version=<vmx.version>" when it decodes
  } cases[] = {
      {"{\"kind\": ", parseError + "unexpected end of JSON input"},
      {"{\"spec\": {}}x", parseError + "invalid character 'x' after top-level value"},
      {"{\"spec\": {\"a\": 1e400}}", parseError + "json: cannot unmarshal number 1e400 into Go value of type float64"},
      {R"({"spec": {"sysctls": 1, "services": 1}})",
       "json: cannot unmarshal number into Go struct field Spec.spec.sysctls of type []v1alpha1.Sysctl"},
      {R"({"spec": {"osSpec": {"name": 1, "name": "b"}}})",
       "json: cannot unmarshal number into Go struct field OSSpec.spec.osSpec.name of type string"},
      {R"({"spec": {"osSpec": {"name": "a", "name": "b"}}})", "name=b version=0"},
      {R"({"spec": {"customOVFProperties": {"vmx": {"version": 2.5}}}})",
       "json: cannot unmarshal number 2.5 into Go struct field VMX.spec.customOVFProperties.vmx.version of type int64"},
      // A number that does not fit is named as written.
      {R"({"spec": {"customOVFProperties": {"vmx": {"version": 20.0}}}})",
       "json: cannot unmarshal number 20.0 into Go struct field VMX.spec.customOVFProperties.vmx.version of type int64"},
      {R"({"spec": {"repositorySpec": {"repomds": [{"priority": 1}, {"x": [1e3], "priority": 1E3 }]}}})",
       "json: cannot unmarshal number 1E3 into Go struct field Repomd.spec.repositorySpec.repomds.priority of type int32"},
      {"{\"metadata\": {\"name\": \"\xff\", \"generation\": 99999999999999999999}}",
       "json: cannot unmarshal number 100000000000000000000 into Go struct field ObjectMeta.metadata.generation of type int64"},
      {R"({"metadata": {"generation": 99999999999999999999}})",
       "json: cannot unmarshal number 99999999999999999999 into Go struct field ObjectMeta.metadata.generation of type int64"},
      {"spec: {osSpec: {name: 1, name: b}}\n", "name=b version=0"},
      {"spec: {osSpec: {name: b, name: 1}}\n",
       "json: cannot unmarshal number into Go struct field OSSpec.spec.osSpec.name of type string"},
      {"spec: {customOVFProperties: {vmx: {version: 20.0}}, osSpec: {name: 0x1F}}\n",
       "json: cannot unmarshal number into Go struct field OSSpec.spec.osSpec.name of type string"},
      {"spec: {customOVFProperties: {vmx: {version: 20.0}}, osSpec: {name: '0x1F'}}\n", "name=0x1F version=20"},
      {"spec: {.inf: a, z: .inf}\n", "error converting YAML to JSON: json: unsupported value: +Inf"},
      {"spec: {~: a}\n", "error converting YAML to JSON: yaml: unsupported map key of type: <nil>"},
      {"spec: {[a]: b}\n", "error converting YAML to JSON: yaml: unsupported map key: a collection"},
      // The type probe folds the keys' case; the Image's fields do not.
      {"Kind: Pod\n", "no kind \"Pod\" is registered for version \"imageconfiguration.ostrel.com/v1alpha1\" in scheme "
                      "\"baker/api/v1alpha1/scheme.cc:NewSchemeAndCodecs\""},
      {R"({"KIND": 5})", parseError + "json: cannot unmarshal number into Go struct field .kind of type string"},
      {"spec: {OsSpec: {name: x}}\n", "name= version=0"},
  };
  // Found again past deep nesting elsewhere in the text.
  auto deep = decode("{\"x\": " + std::string(2000, '[') + std::string(2000, ']') +
                     ", \"metadata\": {\"generation\": 1.50}}");
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().Message(),
            "json: cannot unmarshal number 1.50 into Go struct field ObjectMeta.metadata.generation of type int64");

  // A number is a quantity as written.
  auto size = decode(R"({"spec": {"diskSize": 5e9}})");
  ASSERT_TRUE(size.ok()) << size.error().Message();
  EXPECT_EQ(size->spec.diskSize->String(), "5e9");
  size = decode("spec: {diskSize: 5e9}\n");  // YAML: the float converted to JSON
  ASSERT_TRUE(size.ok()) << size.error().Message();
  EXPECT_EQ(size->spec.diskSize->String(), "5G");

  for (const auto& c : cases) {
    auto got = decode(c.doc);
    std::string result = got.ok() ? "name=" + got->spec.osSpec.name + " version=" +
                                        std::to_string(got->spec.customOVFProperties ? got->spec.customOVFProperties->vmx.version : 0)
                                  : got.error().Message();
    EXPECT_EQ(result, c.want) << c.doc;
  }
}

TEST(ImageDocumentTest, AliasExpansionIsBounded) {
  std::string doc = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'j'; ++c) {
    doc += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 10; ++i) doc += std::string(i ? ", *" : "*") + static_cast<char>(c - 1);
    doc += "]\n";
  }
  auto got = decode(doc);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "error converting YAML to JSON: yaml: document contains excessive aliasing");
}

}  // namespace
