// Shell completion: the scripts printed by "<tool> completion <shell>" and the
// hidden "__complete" protocol they call back.
//
// Protocol: the shell runs `<tool> __complete <words...> <word being completed>`
// ("__completeNoDesc" for no descriptions). The program prints one candidate
// per line ("name\tdescription" or just "name"), then ":<directive>" where the
// directive is a sum of the ShellCompDirective bits below.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "platform/errors/error.h"

namespace cli {

class Command;

enum ShellCompDirective : int {
  ShellCompDirectiveDefault = 0,        // let the shell complete file names when nothing matches
  ShellCompDirectiveError = 1,          // an error occurred; complete nothing
  ShellCompDirectiveNoSpace = 2,        // no space after the completion
  ShellCompDirectiveNoFileComp = 4,     // no file name completion when nothing matches
  ShellCompDirectiveFilterFileExt = 8,  // candidates are file extensions to filter by
  ShellCompDirectiveFilterDirs = 16,    // complete directory names only
  ShellCompDirectiveKeepOrder = 32,     // keep the candidates' order
};

inline ShellCompDirective operator|(ShellCompDirective a, ShellCompDirective b) {
  return static_cast<ShellCompDirective>(static_cast<int>(a) | static_cast<int>(b));
}

// Candidates ("value" or "value\tdescription") and the directive.
using CompletionResult = std::pair<std::vector<std::string>, ShellCompDirective>;
// Custom completion of a command's arguments or a flag's value:
// (command, arguments so far, the word being completed).
using CompletionFunc =
    std::function<CompletionResult(Command&, const std::vector<std::string>&, const std::string&)>;

// Names of the hidden protocol commands.
inline constexpr const char* ShellCompRequestCmd = "__complete";
inline constexpr const char* ShellCompNoDescRequestCmd = "__completeNoDesc";

// Settings of the default "completion" command (a field of the root command).
struct CompletionOptions {
  bool DisableDefaultCmd = false;   // no "completion" command at all
  bool DisableNoDescFlag = false;   // no --no-descriptions flag on the shell subcommands
  bool DisableDescriptions = false; // never give descriptions
  bool HiddenDefaultCmd = false;    // the command works but is hidden from help and docs
};

// The scripts. `root` should be the root command; its Name() is the program
// name the shell completes for. Each calls back "<program> __complete ...".
errors::Error GenBashCompletionV2(Command& root, std::ostream& out, bool includeDesc);
errors::Error GenZshCompletion(Command& root, std::ostream& out, bool includeDesc);
errors::Error GenFishCompletion(Command& root, std::ostream& out, bool includeDesc);
errors::Error GenPowerShellCompletion(Command& root, std::ostream& out, bool includeDesc);

// The candidates and directive for `args` (the words after the program name,
// the last one being the word under completion), as "__complete" computes them.
// Exposed for tests and for programs that complete in-process.
CompletionResult GetCompletions(Command& root, const std::vector<std::string>& args, errors::Error* err = nullptr);

}  // namespace cli
