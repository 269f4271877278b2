// Positional-argument validators, with the exact error texts users see.
//
//   cmd->Args = cli::ExactArgs(1);        // "accepts 1 arg(s), received 0"
//   cmd->Args = cli::NoArgs;              // "unknown command \"x\" for \"tool build\""
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/errors/error.h"

namespace cli {

class Command;

using PositionalArgs = std::function<errors::Error(Command&, const std::vector<std::string>&)>;

// unknown command %q for %q (no suggestions).
errors::Error NoArgs(Command& cmd, const std::vector<std::string>& args);
// Never fails.
errors::Error ArbitraryArgs(Command& cmd, const std::vector<std::string>& args);
// invalid argument %q for %q, plus the suggestion block; checks ValidArgs
// (the part before a TAB of each entry).
errors::Error OnlyValidArgs(Command& cmd, const std::vector<std::string>& args);
// requires at least %d arg(s), only received %d
PositionalArgs MinimumNArgs(int n);
// accepts at most %d arg(s), received %d
PositionalArgs MaximumNArgs(int n);
// accepts %d arg(s), received %d
PositionalArgs ExactArgs(int n);
// accepts between %d and %d arg(s), received %d
PositionalArgs RangeArgs(int min, int max);
// The first failing validator's error.
PositionalArgs MatchAll(std::vector<PositionalArgs> validators);

}  // namespace cli
