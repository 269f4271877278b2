/*
 * Checks that JSON decoding into the API types fills known fields, ignores unknown keys, reports
 * wrong value kinds with the field's path, keeps free-form image references as raw JSON text, and
 * that registering each group makes its kinds known to a scheme. Each test decodes into a fresh
 * object through kube::DecodeInto, whose returned error value tests false on success.
 */
#include <gtest/gtest.h>

#include "platform/kube/client.h"
#include "service/apis/kubernetes/v1alpha1/types.h"
#include "service/apis/run/v1alpha3/types.h"

namespace {

// Unknown keys at any depth, such as extra and managedFields, must be skipped without an error,
// while every known key lands in its field.
TEST(KubernetesRelease, DecodesKnownKeysAndIgnoresTheRest) {
  kubernetesv1alpha1::KubernetesRelease kr;
  errors::Error err = kube::DecodeInto(R"({
    "apiVersion": "kubernetes.ostrel.com/v1alpha1", "kind": "KubernetesRelease", "extra": {"deep": [1, {"x": null}]},
    "metadata": {"name": "v1.30.2---kr.1", "labels": {"deactivated": ""}, "generation": 3, "managedFields": [{}]},
    "spec": {"version": "v1.30.2+kr.1",
             "kubernetes": {"version": "v1.30.2", "etcd": {"imageTag": "v3.5"}, "pause": {"imageRepository": "r"}},
             "osImages": [{"name": "a"}, {"name": "b"}], "bootstrapPackages": [{"name": "p"}]},
    "status": {"conditions": [{"type": "Compatible", "status": "True", "severity": "Info", "reason": "R",
                               "message": "m", "lastTransitionTime": "2026-03-01T10:16:00Z"}]}
  })", kr);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(kr.TypeMeta.kind, "KubernetesRelease");
  EXPECT_EQ(kr.ObjectMeta.name, "v1.30.2---kr.1");
  EXPECT_EQ(kr.ObjectMeta.generation, 3);
  // An empty label value still counts as present, so only the key is checked.
  EXPECT_TRUE(kr.ObjectMeta.labels.count("deactivated"));
  EXPECT_EQ(kr.Spec.Kubernetes.Etcd.ImageTag, "v3.5");
  // Optional sub-objects are engaged only when their key appears: pause is given in the JSON,
  // kubeVIP is not.
  ASSERT_TRUE(kr.Spec.Kubernetes.Pause.has_value());
  EXPECT_EQ(kr.Spec.Kubernetes.Pause->ImageRepository, "r");
  EXPECT_FALSE(kr.Spec.Kubernetes.KubeVIP.has_value());
  ASSERT_EQ(kr.Spec.OSImages.size(), 2u);
  EXPECT_EQ(kr.Spec.OSImages[1].Name, "b");
  EXPECT_EQ(kr.Spec.BootstrapPackages[0].Name, "p");
  ASSERT_EQ(kr.GetConditions().size(), 1u);
  const auto& c = kr.GetConditions()[0];
  // Joining all six condition fields checks every one in a single comparison; a field left empty
  // or misplaced changes the joined string.
  EXPECT_EQ(c.Type + c.Status + c.Severity + c.Reason + c.Message + c.LastTransitionTime,
            "CompatibleTrueInfoRm2026-03-01T10:16:00Z");

  // Missing keys leave the fields empty; a release without status has no conditions.
  kubernetesv1alpha1::KubernetesRelease bare;
  ASSERT_FALSE(kube::DecodeInto(R"({"metadata": {"name": "x"}})", bare));
  EXPECT_TRUE(bare.GetConditions().empty());
  EXPECT_TRUE(bare.Spec.OSImages.empty());
  EXPECT_EQ(bare.Spec.Version, "");
}

// Each case puts a value of the wrong JSON kind at a different depth. The message must name the
// struct, the dotted JSON path and the expected type, and a top-level array fails at the object
// itself.
TEST(KubernetesRelease, WrongTypesAreErrorsNamingTheField) {
  struct Case {
    std::string json, want;
  } cases[] = {
      {R"({"spec": {"version": 5}})",
       "json: cannot unmarshal number into Go struct field KubernetesReleaseSpec.spec.version of type string"},
      {R"({"metadata": {"labels": ["a"]}})",
       "json: cannot unmarshal array into Go struct field ObjectMeta.metadata.labels of type map[string]string"},
      {R"({"status": {"conditions": {"type": "x"}}})",
       "json: cannot unmarshal object into Go struct field KubernetesRelease.status.conditions of type slice"},
      {R"([1, 2])", "json: cannot unmarshal array into Go struct field *v1alpha1.KubernetesRelease of type struct"},
  };
  for (const auto& c : cases) {
    kubernetesv1alpha1::KubernetesRelease kr;
    errors::Error err = kube::DecodeInto(c.json, kr);
    // Decoding must fail in every case, so a partly filled object never passes unnoticed.
    ASSERT_TRUE(err) << c.json;
    EXPECT_EQ(err.Message(), c.want);
  }
}

// The image ref holds arbitrary JSON, so each value is kept as its compact JSON text rather than
// converted: the number 7 becomes "7", true becomes "true", and arrays and objects keep their
// brackets with the whitespace removed.
TEST(OSImage, KeepsTheFreeFormReference) {
  runv1alpha3::OSImageList list;
  errors::Error err = kube::DecodeInto(R"({"kind": "OSImageList", "metadata": {"resourceVersion": "9"}, "items": [
    {"metadata": {"name": "img"}, "spec": {"kubernetesVersion": "v1.30.2",
      "os": {"type": "linux", "name": "ubuntu", "version": "22.04", "arch": "arm64"},
      "image": {"type": "ova", "ref": {"name": "n", "build": 7, "ok": true, "tags": ["a"], "nested": {"k": null}}}},
     "status": {"conditions": [{"type": "Ready", "status": "Unknown"}]}}]})", list);
  ASSERT_FALSE(err) << err.Message();
  // List metadata is decoded apart from each item's own metadata.
  EXPECT_EQ(list.ListMeta.resourceVersion, "9");
  ASSERT_EQ(list.Items.size(), 1u);
  const auto& img = list.Items[0];
  EXPECT_EQ(img.Spec.OS.Arch, "arm64");
  EXPECT_EQ(img.Spec.Image.Type, "ova");
  EXPECT_EQ(img.Spec.Image.Ref.at("build").text, "7");
  EXPECT_EQ(img.Spec.Image.Ref.at("ok").text, "true");
  EXPECT_EQ(img.Spec.Image.Ref.at("tags").text, R"(["a"])");
  EXPECT_EQ(img.Spec.Image.Ref.at("nested").text, R"({"k":null})");
  EXPECT_EQ(img.GetConditions()[0].Status, "Unknown");
}

// Both groups go into one scheme, and each AddToScheme must return a false error value.
TEST(Registration, GroupsCarryTheirKindsAndMetaTypes) {
  kube::Scheme s;
  ASSERT_FALSE(runv1alpha3::AddToScheme(s));
  ASSERT_FALSE(kubernetesv1alpha1::AddToScheme(s));
  // Besides each kind and its List form, shared option types such as GetOptions are registered
  // under the group version.
  for (const char* k : {"ClusterBootstrap", "ClusterBootstrapTemplateList", "DeploControllerConfig", "OSImage",
                        "OSImageList", "KavinaKubernetesReleaseList", "GetOptions"}) {
    EXPECT_TRUE(s.Recognizes({"run.kavina.ostrel.com", "v1alpha3", k})) << k;
  }
  EXPECT_TRUE(s.Recognizes({"kubernetes.ostrel.com", "v1alpha1", "KubernetesReleaseList"}));
  // Kinds stay bound to their own group version, so OSImage is not recognised under the release
  // group.
  EXPECT_FALSE(s.Recognizes({"kubernetes.ostrel.com", "v1alpha1", "OSImage"}));
}

}  // namespace
