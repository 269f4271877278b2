// The work cache: the folder "cache" in the working directory, the names of
// its entries, and its clearing.
#pragma once

#include <string>

#include "platform/errors/error.h"

namespace cache {

inline const std::string Dir = "cache";

inline const std::string RawDiskImage = Dir + "/raw-disk.img";    // non-Windows hosts
inline const std::string RawDiskVHDX = Dir + "/raw-disk.vhdx";    // Windows hosts
inline const std::string RegistryStore = Dir + "/registry-store";
inline const std::string Registry = Dir + "/registry";
inline const std::string Metadata = Dir + "/metadata";            // release metadata, Linux layout
inline const std::string Kubelet = Dir + "/kubelet";
inline const std::string Kubectl = Dir + "/kubectl";
inline const std::string Kubeadm = Dir + "/kubeadm";
inline const std::string CustomOVFProperties = Dir + "/custom_ovf_properties.json";  // Linux layout
inline const std::string CRIContainerdTar = Dir + "/cri-containerd.tar";
inline const std::string CNI = Dir + "/cni";
// Subtrees used by name: the extracted Windows templates and the unpacked
// Kubernetes distribution image.
inline const std::string Templates = Dir + "/templates";
inline const std::string Kubernetes = Dir + "/kubernetes";

// Makes the cache folder (permission 0755) unless it exists. A "cache" that is
// a symbolic link, or anything but a folder, is refused: the bake fills and
// clears the cache, and must not do that in a folder the link leads to.
errors::Error Create();

// Removes every entry of the cache folder (in name order) with everything
// below it; the folder itself stays. The first failure ends the clearing and
// is returned unchanged, as is a failure to list the folder. A cache that is a
// symbolic link is refused as by Create.
errors::Error Clear();

}  // namespace cache
