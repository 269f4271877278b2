// The plug-in's bake command: the baker's own "bake" subcommand taken out of
// the daxctl tree, carrying the daxctl root's persistent flags (--log-format,
// --log-level, --no-cache) and a setup hook that also honours the plug-in
// root's persistent --log-file flag.
#pragma once

#include <memory>

#include "baker/cmd/packager.h"
#include "platform/cli/command.h"
#include "platform/errors/error.h"

namespace bake {

// The bake command for the plug-in root, or nullptr when the baker's tree has
// no bake command (then no bake command is added).
std::unique_ptr<cli::Command> GetCommand();
// The same with a given packager (tests).
std::unique_ptr<cli::Command> GetCommand(std::shared_ptr<cmd::Packager> packager);

// The bake setup of the plug-in form: "log-format", "log-level" and
// "no-cache" from the command's flags, "log-file" from the persistent flags of
// the tree's root (absent reads as empty).
errors::Error initializeBakerEnvironment(cli::Command& command);

}  // namespace bake
