// The baker's command tree: the root "daxctl" (DAx image baker) with its
// persistent flags --log-format, --log-level and --no-cache, and its one
// subcommand "bake" (-f/--file, -o/--output, -s/--keepCache).
//
// Every run starts with the bake setup: check the log format and level,
// install the process-wide structured logger, create the work cache "cache" in
// the working directory and, with --no-cache, clear it.
//
//   auto root = cmd::New();                // standalone daxctl
//   root->SetArgs({"bake", "-f", "image.yaml"});
//   errors::Error err = root->Execute();
#pragma once

#include <memory>
#include <ostream>
#include <string>

#include "baker/cmd/packager.h"
#include "platform/cli/command.h"
#include "platform/errors/error.h"

namespace cmd {

inline constexpr const char* kLogFormatPlain = "plain";
inline constexpr const char* kLogFormatJSON = "json";

// The standalone root with the bake subcommand; `packager` (default:
// DefaultPackager()) receives the decoded configuration.
std::unique_ptr<cli::Command> New(std::shared_ptr<Packager> packager = nullptr);

// What the bake setup reads, from whichever command form runs it.
struct SetupOptions {
  std::string logFormat;
  std::string logLevel;
  std::string logFile;  // "" = standard output (the plug-in's --log-file)
  bool dryRun = false;  // a dry run creates no work cache
};

// The bake setup; marks `command` so that the command tree does not print the
// error itself once the level is known (the caller reports it). --no-cache is
// carried out by the run, once the document has passed its checks.
errors::Error SetupBakerEnvironment(cli::Command& command, const SetupOptions& opts);

// Shell completion of the values of --log-format and --log-level on
// `command` (which must carry both flags, own or inherited).
void RegisterLogFlagCompletions(cli::Command& command);

namespace bake {

// Options bound to the bake command's flags.
struct BakeCommand {
  std::string ConfigFile;
  std::string OutputDir;
  bool KeepCache = false;
  bool DryRun = false;   // --dry-run
  bool NoCache = false;  // the root's --no-cache, read when the run starts
  std::shared_ptr<Packager> packager;

  // Pre-bake checks, read, decode, default and validate the configuration,
  // clear the cache with --no-cache, create the artifacts directory, package,
  // then clear the cache unless kept. A dry run stops after the checks of
  // every input and prints the plan to `out`.
  errors::Error run(std::ostream& out) const;
  errors::Error clearCache() const;
};

// The "bake" subcommand.
std::unique_ptr<cli::Command> New(std::shared_ptr<Packager> packager = nullptr);

}  // namespace bake

}  // namespace cmd
