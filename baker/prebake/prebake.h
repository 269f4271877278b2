// The checks the bake command runs before it reads the configuration.
#pragma once

#include <string>

#include "platform/errors/error.h"

namespace prebake {

// In order, stopping at the first failure: the configuration file must exist
// (and not be a folder); the output directory is created (one level, 0755)
// when missing; the BuildKit check accepts everything.
errors::Error Checks(const std::string& config_path, const std::string& output_dir);

// The same checks for a dry run, which changes nothing: a missing output
// directory must be creatable (its parent exists and is a folder) but is not
// created.
errors::Error CheckOnly(const std::string& config_path, const std::string& output_dir);

}  // namespace prebake
