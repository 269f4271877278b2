// The packaging step the bake run hands the decoded configuration to: it
// builds the disk, runs the bakers and writes every artefact into the
// artifacts directory, returning only success or an error.
#pragma once

#include <memory>
#include <string>

#include "baker/api/v1alpha1/types.h"
#include "platform/errors/error.h"

namespace cmd {

class Packager {
 public:
  virtual ~Packager() = default;
  virtual errors::Error Bake(const v1alpha1::Image& config, const std::string& artifactsDir) = 0;
};

// The packager of this build (see default_packager.cc).
std::shared_ptr<Packager> DefaultPackager();

}  // namespace cmd
