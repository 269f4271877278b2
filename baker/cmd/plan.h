// What a bake will do with a decoded image configuration, worked out before
// anything is changed: the bake configuration the bakers validate, the check
// of every input the document names, and the plan a dry run prints.
#pragma once

#include <ostream>
#include <string>

#include "baker/api/v1alpha1/types.h"
#include "baker/bakery/bakery.h"
#include "platform/errors/error.h"

namespace cmd::internal {

// The rules of the baker that will bake the image ("invalid configuration:
// ..."), run before any work so that a bad document fails in seconds.
errors::Error ValidateImage(const v1alpha1::Image& image, const std::string& artifactsDir);

// Checks that every input the document names can be read: the installation
// ISO and the guest tools installer (Windows), and that the distribution
// image resolves in its registry. All problems are reported together.
// `resolved` receives the distribution image's resolved reference.
errors::Error CheckInputs(const v1alpha1::Image& image, std::string* resolved);

// The plan of a bake: steps, disk size, and the final paths of the artefacts.
void PrintPlan(std::ostream& out, const v1alpha1::Image& image, const std::string& artifactsDir,
               const std::string& resolvedImage, bool noCache);

// A host path as this machine reaches it: on Linux the drive C: is the root
// (C:\a\b is /a/b); other drive letters exist only while a bake has mounted
// them. Paths without a drive letter are returned unchanged.
Result<std::string> LocalHostPath(const std::string& path);

}  // namespace cmd::internal
