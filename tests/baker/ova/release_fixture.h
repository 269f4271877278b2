// A release configuration folder as a distribution image brings it, written
// into a temporary folder, for the packaging tests.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/files.h"
#include "tests/support/run_binary.h"

namespace ovatest {

namespace fs = std::filesystem;

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// Changes into a folder for the lifetime of the object.
class InDir {
 public:
  // saved_ is initialised before the directory changes, so the destructor always returns to the
  // folder that was current at construction, even when an ASSERT ends the test early.
  explicit InDir(const fs::path& dir) : saved_(fs::current_path()) { fs::current_path(dir); }
  ~InDir() { fs::current_path(saved_); }

 private:
  fs::path saved_;
};

// Matches the metadata.name of the release written below and the release string embedded in the
// other documents.
inline const char* const kOldRelease = "v1.33.1---build.1-tag-x.1";

// The release configuration of v1.33.1+build.1-tag-x.1 in `metadata`.
inline void writeReleaseConfig(const fs::path& metadata) {
  // Every value is a string; CreateOVFProperties refuses non-string values. etcd's "+" becomes "_"
  // in the compatibility offering.
  WriteFile(metadata / "kubernetes_config.json",
            R"({"kubernetes":"v1.33.1+build.1","containerd":"v1.7.20","cni_plugins":"v1.4.0",)"
            R"("image_version":"v1.33.1+build.1-img","coredns":"v1.11.1+build.2","etcd":"v3.5.12+build.3"})");
  // spec.kubernetes.version is required by the update; osImages is replaced by it.
  WriteFile(metadata / "config/KubernetesRelease.yml", R"(apiVersion: kubernetes.ostrel.com/v1alpha1
kind: KubernetesRelease
metadata:
  name: v1.33.1---build.1-tag-x.1
spec:
  version: v1.33.1+build.1-tag-x.1
  kubernetes:
    version: v1.33.1+build.1
  osImages:
  - name: old-image
)");
  // The name, version and arch in spec.os are the values the OVA name is built from; metadata.name
  // and image.ref.name are replaced with the artifacts folder name.
  WriteFile(metadata / "config/OSImage-windows.yml", R"(apiVersion: kubernetes.ostrel.com/v1alpha1
kind: OSImage
metadata:
  name: old-image
spec:
  os:
    name: windows
    version: "2022"
    arch: amd64
  image:
    ref:
      name: old-image
)");
  WriteFile(metadata / "config/ClusterBootstrapTemplate.yml", R"(apiVersion: run.kavina.ostrel.com/v1alpha3
kind: ClusterBootstrapTemplate
metadata:
  name: v1.33.1---build.1-tag-x.1
spec:
  cni:
    valuesFrom:
      providerRef:
        name: antrea-v1.33.1---build.1-tag-x.1
  cpi:
    valuesFrom:
      providerRef:
        name: cpi-v1.33.1---build.1-tag-x.1
  csi:
    valuesFrom:
      providerRef:
        name: csi-v1.33.1---build.1-tag-x.1
  deplo:
    valuesFrom:
      providerRef:
        name: deplo-v1.33.1---build.1-tag-x.1
  additionalPackages:
  - name: metrics
    valuesFrom:
      secretRef: metrics-v1.33.1---build.1-tag-x.1-values
  - name: plain
)");
  // Its name contains "antrea", which makes it the config document bundled into the antrea add-on
  // property.
  WriteFile(metadata / "config/AntreaConfig.yml", R"(apiVersion: cni.kavina.ostrel.com/v1alpha1
kind: AntreaConfig
metadata:
  name: v1.33.1---build.1-tag-x.1-antrea
spec:
  note: keeps v1.33.1---build.1-tag-x.1 here
)");
  // Never read: a broken document below a .git folder.
  WriteFile(metadata / "config/.git/broken.yml", "kind: [unclosed\n");
  // spec.version becomes the add-on property's version; without it, property creation fails.
  WriteFile(metadata / "packages/antrea.kavina.ostrel.com/package.yml",
            "apiVersion: data.packaging/v1alpha1\nkind: Package\nspec:\n  version: 1.13.1+build.1\n");
  // Has no trailing newline and is copied verbatim, ahead of package.yml, into the add-on value.
  WriteFile(metadata / "packages/antrea.kavina.ostrel.com/metadata.yml", "kind: PackageMetadata\nname: not merged");
  WriteFile(metadata / "packages/guest-cluster-auth-service.kavina.ostrel.com/package.yml",
            "kind: Package\nspec:\n  version: 1.3.0\n");
  // The tests expect no property for this package.
  WriteFile(metadata / "packages/a-package-name-long-enough-to-break-the-key.kavina.ostrel.com/package.yml",
            "kind: Package\nspec:\n  version: 0.1.0\n");
  // ${OSTREL_9_0_COMPATIBLE} is unquoted, so it must substitute to a bare JSON value such as true.
  WriteFile(metadata / "compatibility/ostrel-system.compatibilityoffering.json",
            R"({"version":"${DIST_VERSION}","etcd":"${ETCD_VERSION}","compatible":${OSTREL_9_0_COMPATIBLE},"cloudInit":"${CLOUD_INIT_VERSION}"})");
  // The file's base name becomes the property key.
  WriteFile(metadata / "daxconstraints/constraint-a.json", R"({"min":"1"})");
  // Three documents: one add-on with "---" in its name, one without, and a non-add-on whose name
  // embeds the old release.
  WriteFile(metadata / "static-resources/ostrel-system.kr.addon.staticresources.yaml", R"(apiVersion: run/v1
kind: AddonRelease
metadata:
  name: addon---1.33.1-old
spec:
  version: 1.33.1-old
  refersTo: v1.33.1---build.1-tag-x.1
---
apiVersion: run/v1
kind: AddonRelease
metadata:
  name: plain-addon
spec:
  version: 2.0.0
---
kind: ConfigMap
metadata:
  name: cm-v1.33.1---build.1-tag-x.1
)");
}

// The artifacts folder name whose suffix (x.2) and OS image name match the fixture.
inline const char* const kImageName = "windows-2022-amd64-v1.33.1---build.1-x.2";

}  // namespace ovatest
