#include <memory>
#include <vector>

#include "baker/cache/cache.h"
#include "baker/cmd/cmd.h"
#include "baker/cmd/osutil.h"
#include "baker/errortypes/errortypes.h"
#include "platform/progress/progress.h"
#include "platform/slog/slog.h"
#include "platform/strfmt/strfmt.h"

namespace cmd {

namespace {

const std::vector<std::string>& logFormats() {
  static const std::vector<std::string> formats{kLogFormatPlain, kLogFormatJSON};
  return formats;
}

cli::CompletionFunc completeFrom(std::vector<std::string> values) {
  return [values](cli::Command&, const std::vector<std::string>&, const std::string& word) {
    std::vector<std::string> out;
    for (const auto& v : values) {
      if (v.rfind(word, 0) == 0) out.push_back(v);
    }
    return cli::CompletionResult{out, cli::ShellCompDirectiveNoFileComp};
  };
}

}  // namespace

void RegisterLogFlagCompletions(cli::Command& command) {
  (void)command.RegisterFlagCompletionFunc("log-format", completeFrom(logFormats()));
  (void)command.RegisterFlagCompletionFunc("log-level", completeFrom({"DEBUG", "INFO", "WARN", "ERROR"}));
}

errors::Error SetupBakerEnvironment(cli::Command& command, const SetupOptions& opts) {
  bool known = false;
  for (const auto& f : logFormats()) known = known || f == opts.logFormat;
  if (!known) {
    return strfmt::Errorf("%w: must be one of %v", errortypes::ErrUnsupportedOutputFormat(), logFormats());
  }

  auto level = slog::ParseLevel(opts.logLevel);
  if (!level) return strfmt::Errorf("log level %s not supported: %w", opts.logLevel, level.error());
  // From here on the caller reports failures (the plug-in's entry logs them).
  if (*level <= slog::LevelError) command.SilenceErrors = true;

  // Log lines on standard output may share the terminal with the status line
  // of a long step (drawn on standard error only when that is a terminal).
  std::shared_ptr<slog::Writer> out = progress::SharingTerminal(slog::StdoutWriter());
  if (!opts.logFile.empty()) {
    auto fd = internal::OpenAppend(opts.logFile);
    if (!fd) return strfmt::Errorf("error opening log file %s: %w", opts.logFile, fd.error());
    // Kept open for the rest of the process: the logger writes to it until exit.
    out = std::make_shared<slog::FdWriter>(*fd, /*owned=*/true);
  }
  slog::HandlerOptions handlerOpts{*level};
  std::shared_ptr<slog::Handler> handler;
  if (opts.logFormat == kLogFormatPlain) handler = std::make_shared<slog::TextHandler>(out, handlerOpts);
  else handler = std::make_shared<slog::JSONHandler>(out, handlerOpts);
  slog::SetDefault(slog::Logger(handler));

  if (opts.dryRun) return {};
  if (auto err = cache::Create()) {
    auto wrapped = strfmt::Errorf("error creating cache folder: %w", err);
    slog::Error("Image baking failed", slog::String("error", wrapped.Message()));
    return wrapped;
  }
  return {};
}

std::unique_ptr<cli::Command> New(std::shared_ptr<Packager> packager) {
  auto root = std::make_unique<cli::Command>();
  root->Use = "daxctl";
  root->Short = "DAx image baker";
  root->Args = cli::ArbitraryArgs;
  root->SilenceUsage = true;

  // The values live in the flags themselves, which outlive this command when
  // the plug-in moves them onto its bake command.
  std::string* logFormat = root->PersistentFlags().String("log-format", kLogFormatJSON,
                                                          "Output format of the log entries: plain or json");
  std::string* logLevel = root->PersistentFlags().String("log-level", "INFO", "Log level: DEBUG, INFO, WARN or ERROR");
  // Read by the bake run (see BakeCommand::NoCache).
  root->PersistentFlags().Bool("no-cache", false, "whether to ignore the cache or not");

  root->PersistentPreRunE = [logFormat, logLevel](cli::Command& c, const std::vector<std::string>&) {
    cli::Flag* dryRun = c.Flags().Lookup("dry-run");
    bool dry = dryRun != nullptr && dryRun->Value->String() == "true";
    return SetupBakerEnvironment(c, SetupOptions{*logFormat, *logLevel, "", dry});
  };
  root->Run = [](cli::Command& c, const std::vector<std::string>&) { c.Help(); };
  root->AddCommand(bake::New(std::move(packager)));
  RegisterLogFlagCompletions(*root);
  return root;
}

}  // namespace cmd
