// Defaults of the image configuration, applied right after decoding.
#pragma once

#include <string>

#include "baker/api/v1alpha1/types.h"

namespace v1alpha1 {

// The Windows product key put into windowsProperties.productKey when none is
// given: the setting KR_WINDOWS_PRODUCT_KEY, or (unset or empty) the generic
// volume-licensing client key of Windows Server 2022 Standard.
std::string BuiltinProductKey();

inline constexpr const char* kDefaultDiskSize = "20Gi";
inline constexpr int64_t kDefaultVMXVersion = 21;
inline constexpr int32_t kDefaultRepomdPriority = 99;

// apiVersion and kind when empty.
void SetDefaults_Image(Image* image);
// Disk size, OVF properties, repositories and Windows properties (see defaults.cc).
void SetDefaults_Spec(Spec* spec);
// SetDefaults_Image, then SetDefaults_Spec on the spec.
void SetObjectDefaults_Image(Image* image);

}  // namespace v1alpha1
