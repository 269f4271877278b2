#include "platform/cli/args.h"

#include <algorithm>

#include "platform/cli/command.h"
#include "platform/strfmt/strfmt.h"

namespace cli {

errors::Error NoArgs(Command& cmd, const std::vector<std::string>& args) {
  if (!args.empty()) return strfmt::Errorf("unknown command %q for %q", args[0], cmd.CommandPath());
  return {};
}

errors::Error ArbitraryArgs(Command&, const std::vector<std::string>&) { return {}; }

errors::Error OnlyValidArgs(Command& cmd, const std::vector<std::string>& args) {
  if (cmd.ValidArgs.empty()) return {};
  std::vector<std::string> valid;
  for (const auto& v : cmd.ValidArgs) valid.push_back(v.substr(0, v.find('\t')));
  for (const auto& a : args) {
    if (std::find(valid.begin(), valid.end(), a) == valid.end()) {
      std::string suggestions;
      auto list = cmd.SuggestionsFor(args[0]);
      if (!list.empty()) {
        suggestions = "\n\nDid you mean this?\n";
        for (const auto& s : list) suggestions += "\t" + s + "\n";
      }
      return strfmt::Errorf("invalid argument %q for %q%s", a, cmd.CommandPath(), suggestions);
    }
  }
  return {};
}

PositionalArgs MinimumNArgs(int n) {
  return [n](Command&, const std::vector<std::string>& args) -> errors::Error {
    if (static_cast<int>(args.size()) < n) {
      return strfmt::Errorf("requires at least %d arg(s), only received %d", n, args.size());
    }
    return {};
  };
}

PositionalArgs MaximumNArgs(int n) {
  return [n](Command&, const std::vector<std::string>& args) -> errors::Error {
    if (static_cast<int>(args.size()) > n) {
      return strfmt::Errorf("accepts at most %d arg(s), received %d", n, args.size());
    }
    return {};
  };
}

PositionalArgs ExactArgs(int n) {
  return [n](Command&, const std::vector<std::string>& args) -> errors::Error {
    if (static_cast<int>(args.size()) != n) {
      return strfmt::Errorf("accepts %d arg(s), received %d", n, args.size());
    }
    return {};
  };
}

PositionalArgs RangeArgs(int min, int max) {
  return [min, max](Command&, const std::vector<std::string>& args) -> errors::Error {
    int n = static_cast<int>(args.size());
    if (n < min || n > max) {
      return strfmt::Errorf("accepts between %d and %d arg(s), received %d", min, max, n);
    }
    return {};
  };
}

PositionalArgs MatchAll(std::vector<PositionalArgs> validators) {
  return [validators = std::move(validators)](Command& cmd, const std::vector<std::string>& args) -> errors::Error {
    for (const auto& v : validators) {
      if (!v) continue;
      if (auto err = v(cmd, args)) return err;
    }
    return {};
  };
}

}  // namespace cli
