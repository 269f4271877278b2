#include "baker/disk/disk.h"

namespace disk {

// Placeholder until the disk orchestration lands: the packager's cached-disk
// path works without it.
errors::Error CreateDisk(const std::string&, const std::string&, const std::string&, const v1alpha1::Spec&) {
  return errors::New("disk orchestration is not available in this build");
}

}  // namespace disk
