#include <memory>

#include "baker/api/v1alpha1/defaults.h"
#include "baker/api/v1alpha1/scheme.h"
#include "baker/cache/cache.h"
#include "baker/cmd/cmd.h"
#include "baker/cmd/osutil.h"
#include "baker/cmd/plan.h"
#include "baker/prebake/prebake.h"
#include "platform/fs/fs.h"
#include "platform/slog/slog.h"
#include "platform/strfmt/strfmt.h"

namespace cmd::bake {

namespace {

// metadata.name becomes a folder below the output directory and the stem of
// the artefacts' file names, so it must stay one path element. A NUL would
// cut the name short at the system call, other control characters make
// names that terminals and tools show wrongly.
errors::Error checkImageName(const std::string& name) {
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) {
      return strfmt::Errorf("invalid metadata.name %q: the image name must not contain control characters", name);
    }
  }
  if (name == "." || name == ".." || name.find('/') != std::string::npos || name.find('\\') != std::string::npos) {
    return strfmt::Errorf("invalid metadata.name %q: the image name must not contain path separators or be . or ..",
                          name);
  }
  return {};
}

}  // namespace

errors::Error BakeCommand::run(std::ostream& out) const {
  slog::Info("Running pre-bake checks...");
  // A dry run checks the same things but creates no output directory.
  auto checked = DryRun ? prebake::CheckOnly(ConfigFile, OutputDir) : prebake::Checks(ConfigFile, OutputDir);
  if (checked) return strfmt::Errorf("error running pre bake checks: %w", checked);
  slog::Info("Pre-bake checks completed successfully");

  slog::Debug("Reading configuration file", slog::String("path", ConfigFile));
  auto data = fs::ReadFile(fs::Clean(ConfigFile), fs::kMaxDocumentBytes);
  if (!data) return strfmt::Errorf("error reading config file %v: %w", ConfigFile, data.error());
  if (data->empty()) return strfmt::Errorf("the provided image configuration %v is empty", ConfigFile);

  slog::Debug("Parsing image configuration");
  auto codecs = v1alpha1::NewSchemeAndCodecs();
  if (!codecs) return strfmt::Errorf("failed to initialize image scheme: %w", codecs.error());
  v1alpha1::Image config;
  if (auto err = codecs->UniversalDecoder().Decode(*data, &config)) {
    return strfmt::Errorf("error decoding provided image configuration: %w", err);
  }
  v1alpha1::SetObjectDefaults_Image(&config);
  const std::string& name = config.metadata.name;
  if (auto err = checkImageName(name)) return err;
  const std::string artifactsDir = fs::Join(OutputDir, name);

  // The baker's rules run now rather than after the disk is built (or never,
  // when a cached disk is reused), so that a bad document fails in seconds.
  if (auto err = internal::ValidateImage(config, artifactsDir)) return err;

  if (DryRun) {
    std::string resolved;
    if (auto err = internal::CheckInputs(config, &resolved)) return err;
    internal::PrintPlan(out, config, artifactsDir, resolved, NoCache);
    return {};
  }

  // Only a document that can be baked may cost the cache (a cached raw disk
  // is tens of GiB and half an hour of work).
  if (NoCache) {
    slog::Info("clearing cache");
    if (auto err = cache::Clear()) return strfmt::Errorf("error clearing cache: %w", err);
  }

  auto exists = internal::PathExists(artifactsDir);
  if (!exists) return strfmt::Errorf("error checking existence of %v directory: %w", artifactsDir, exists.error());
  if (!*exists) {
    slog::Debug("Creating artifacts directory", slog::String("path", artifactsDir));
    if (auto err = fs::MkdirAll(artifactsDir, 0755)) {
      return strfmt::Errorf("error creating %v directory: %w", artifactsDir, err);
    }
  }

  slog::Info("Starting image baking process", slog::String("image", name),
             slog::String("os", config.spec.osSpec.name), slog::String("version", config.spec.osSpec.version));
  slog::Info("This process may take several minutes. Please wait...");

  if (auto err = packager->Bake(config, artifactsDir)) {
    if (auto cleanupErr = clearCache()) {
      return strfmt::Errorf("error creating ova %v: %w (cleanup failed: %v)", name, err, cleanupErr);
    }
    return strfmt::Errorf("error creating ova %v: %w", name, err);
  }
  slog::Info("Image baking completed successfully", slog::String("image", name), slog::String("output", artifactsDir));
  return clearCache();
}

errors::Error BakeCommand::clearCache() const {
  if (KeepCache) return {};
  slog::Debug("Clearing cache");
  if (auto err = cache::Clear()) return strfmt::Errorf("error clearing cache: %w", err);
  slog::Debug("Cache cleared successfully");
  return {};
}

std::unique_ptr<cli::Command> New(std::shared_ptr<Packager> packager) {
  auto opts = std::make_shared<BakeCommand>();
  opts->packager = packager ? std::move(packager) : DefaultPackager();

  auto c = std::make_unique<cli::Command>();
  c->Use = "bake";
  c->Short = "Bakes Kubernetes Release Image";
  c->Long = "Bakes Kubernetes Release Image";
  c->Args = cli::ArbitraryArgs;
  c->SilenceUsage = true;
  c->Flags().StringVarP(&opts->ConfigFile, "file", "f", "", "Image Configuration to bake Kubernetes Release Image");
  c->Flags().StringVarP(&opts->OutputDir, "output", "o", "artifacts", "Output directory for baked Kubernetes Release Image");
  c->Flags().BoolVarP(&opts->KeepCache, "keepCache", "s", false, "Keep the work cache after the bake instead of clearing it");
  c->Flags().BoolVar(&opts->DryRun, "dry-run", false,
                     "Check the image configuration and its inputs and print the plan, without baking or changing anything");
  // The options live as long as the command's action holds them.
  c->RunE = [opts](cli::Command& c, const std::vector<std::string>&) -> errors::Error {
    // --no-cache is the root's persistent flag (shared with the plug-in's bake command).
    cli::Flag* noCache = c.LookupFlag("no-cache");
    opts->NoCache = noCache != nullptr && noCache->Value->String() == "true";
    errors::Error err = opts->run(c.OutOrStdout());
    // The bake log keeps the reason, whatever else reports it.
    if (err) slog::Error(opts->DryRun ? "Dry run failed" : "Image baking failed", slog::String("error", err.Message()));
    return err;
  };
  return c;
}

}  // namespace cmd::bake
