/*
 * Computes shell-completion candidates for a partly typed command line and generates the bash,
 * zsh, fish and PowerShell scripts that ask the program for them. Each script runs the program
 * with the hidden request command followed by the typed words. initCompleteCmd installs that
 * command, and its Run calls GetCompletions and prints one candidate per line, then
 * ":<directive>". GetCompletions resolves the subcommand with Find, then uses
 * checkIfFlagCompletion to decide whether a flag value, a flag name, a subcommand or a positional
 * argument is being completed, falling back to the command's completion functions.
 * InitDefaultCompletionCmd adds a "completion" command with one child per shell, and each child
 * renders a template by substituting the program's names into @-placeholders.
 */
#include "platform/cli/completion.h"

#include <algorithm>
#include <cctype>
#include <sstream>

#include "platform/cli/command.h"
#include "platform/text/text.h"

namespace cli {

namespace {

// True for "--x…" (at least three chars) or a single-dash word like "-o" or "-abc". A bare "-" or
// "--" is false, so the "--" terminator is never taken as a flag.
bool isFlagArg(const std::string& arg) {
  return (arg.size() >= 3 && arg[0] == '-' && arg[1] == '-') || (arg.size() >= 2 && arg[0] == '-' && arg[1] != '-');
}

// Joins the names of every set bit with ", ", for the debug line on stderr. A value with only the
// NoSpace and NoFileComp bits gives "ShellCompDirectiveNoSpace, ShellCompDirectiveNoFileComp", and
// zero gives "ShellCompDirectiveDefault".
std::string directiveString(int d) {
  std::vector<std::string> names;
  if (d & ShellCompDirectiveError) names.push_back("ShellCompDirectiveError");
  if (d & ShellCompDirectiveNoSpace) names.push_back("ShellCompDirectiveNoSpace");
  if (d & ShellCompDirectiveNoFileComp) names.push_back("ShellCompDirectiveNoFileComp");
  if (d & ShellCompDirectiveFilterFileExt) names.push_back("ShellCompDirectiveFilterFileExt");
  if (d & ShellCompDirectiveFilterDirs) names.push_back("ShellCompDirectiveFilterDirs");
  if (d & ShellCompDirectiveKeepOrder) names.push_back("ShellCompDirectiveKeepOrder");
  if (names.empty()) return "ShellCompDirectiveDefault";
  std::string out;
  for (size_t i = 0; i < names.size(); i++) out += (i ? ", " : "") + names[i];
  return out;
}

// Returns up to two "name<TAB>usage" candidates whose name starts with the typed prefix. Hidden
// and deprecated flags yield nothing. With prefix "-", a flag "output" with shorthand "o" yields
// both "--output" and "-o".
std::vector<std::string> flagNameCompletions(const Flag& flag, const std::string& toComplete) {
  std::vector<std::string> out;
  if (flag.Hidden || !flag.Deprecated.empty()) return out;
  std::string name = "--" + flag.Name;
  if (name.starts_with(toComplete)) out.push_back(name + "\t" + flag.Usage);
  name = "-" + flag.Shorthand;
  // The emptiness check is needed because with no shorthand the name is just "-", which would
  // match a "-" prefix.
  if (!flag.Shorthand.empty() && name.starts_with(toComplete)) out.push_back(name + "\t" + flag.Usage);
  return out;
}

// Offers only flags annotated as required that have not been set yet. Local flags are listed
// before inherited ones.
std::vector<std::string> requiredFlagCompletions(const Command& cmd, const std::string& toComplete) {
  std::vector<std::string> out;
  auto visit = [&](Flag& f) {
    if (f.Annotations.count(BashCompOneRequiredFlag) && !f.Changed) {
      auto names = flagNameCompletions(f, toComplete);
      out.insert(out.end(), names.begin(), names.end());
    }
  };
  cmd.NonInheritedFlags().VisitAll(visit);
  cmd.InheritedFlags().VisitAll(visit);
  return out;
}

// A one-character name is treated as a shorthand and mapped to its long name, first through the
// command's own flags, then through the inherited ones. An unknown shorthand gives nullptr without
// trying a long flag of that name.
Flag* findFlag(const Command& cmd, std::string name) {
  if (name.size() == 1) {
    if (Flag* s = cmd.Flags().ShorthandLookup(name)) {
      name = s->Name;
    } else if (Flag* s2 = cmd.InheritedFlags().ShorthandLookup(name)) {
      name = s2->Name;
    } else {
      return nullptr;
    }
  }
  return cmd.LookupFlag(name);
}

// Result of checkIfFlagCompletion. flag is set only when the word under the cursor is that flag's
// value. args may have the value-taking flag removed from its end. toComplete may be reduced to
// the part after '='. err and unknownFlag report a flag the command does not know.
struct FlagCompletionCheck {
  Flag* flag = nullptr;
  std::vector<std::string> args;
  std::string toComplete;
  errors::Error err;
  bool unknownFlag = false;
};

// Whether the word being completed is a flag's value ("--output <TAB>",
// "--output=<TAB>", "-o=<TAB>"), and which flag.
FlagCompletionCheck checkIfFlagCompletion(const Command& cmd, const std::vector<std::string>& args,
                                          const std::string& lastArg) {
  // Starts as "not a flag value", with args and the word unchanged. Every early return below keeps
  // that meaning.
  FlagCompletionCheck r{nullptr, args, lastArg, {}, false};
  // With flag parsing off, every word is positional, so no flag value is ever completed.
  if (cmd.DisableFlagParsing) return r;
  std::string flagName;
  bool withEqual = false;
  if (!lastArg.empty() && lastArg[0] == '-') {
    size_t eq = lastArg.find('=');
    if (eq == std::string::npos) return r;  // completing a flag name
    // Long form: "--output=js" gives flag "output" and word "js". Short form: the single char
    // before '=' is used, so "-abo=x" gives flag "o" and word "x".
    flagName = lastArg.substr(0, eq).starts_with("--") ? lastArg.substr(2, eq - 2) : lastArg.substr(eq - 1, 1);
    r.toComplete = lastArg.substr(eq + 1);
    withEqual = true;
  }
  // Without '=', the word is a value when the previous word is a flag lacking '='. For example,
  // args [..., "--output"] with word "j" gives flag "output", and that flag is popped from args.
  // For a shorthand group like "-abo", its last char "o" is the flag.
  if (flagName.empty() && !args.empty()) {
    const std::string& prev = args.back();
    if (isFlagArg(prev) && prev.find('=') == std::string::npos) {
      flagName = prev.starts_with("--") ? prev.substr(2) : prev.substr(prev.size() - 1);
      r.args.pop_back();
    }
  }
  if (flagName.empty()) return r;
  Flag* flag = findFlag(cmd, flagName);
  // Unknown flag: args and word are restored so the caller can still complete positionals if flags
  // have ended. The caller decides whether this error counts.
  if (!flag) {
    r.args = args;
    r.toComplete = lastArg;
    r.unknownFlag = true;
    r.err = strfmt::Errorf("Subcommand '%s' does not support flag '%s'", cmd.Name(), flagName);
    return r;
  }
  // A flag with a no-option default value consumes no following word, so the word is an ordinary
  // argument. Only the "=" form makes it a value.
  if (!withEqual && !flag->NoOptDefVal.empty()) {
    // A bool-like flag takes no value: the word is an ordinary argument.
    r.args = args;
    return r;
  }
  r.flag = flag;
  return r;
}

}  // namespace

// args are the words after the program name, the last being the partial word (possibly empty). On
// any failure, the error goes to errOut (if non-null) and the result is empty with the Default
// directive.
CompletionResult GetCompletions(Command& root, const std::vector<std::string>& args, errors::Error* errOut) {
  auto fail = [&](errors::Error e, ShellCompDirective d) -> CompletionResult {
    if (errOut) *errOut = std::move(e);
    return {{}, d};
  };
  // Every word but the last is used to find the command. With no words at all, both the prefix
  // list and the word are empty.
  std::vector<std::string> trimmed(args.begin(), args.empty() ? args.end() : args.end() - 1);
  std::string toComplete = args.empty() ? "" : args.back();

  // Find walks subcommands and returns the command reached plus the words left over as its
  // arguments.
  Command::FindResult found = root.Find(trimmed);
  if (found.err || !found.cmd) {
    return fail(strfmt::Errorf("unable to find a command for arguments: %v", trimmed), ShellCompDirectiveDefault);
  }
  Command& cmd = *found.cmd;
  std::vector<std::string> finalArgs = found.args;
  // Registers help and version so they can be offered as flag names and detected below.
  if (!cmd.DisableFlagParsing) {
    cmd.InitDefaultHelpFlag();
    cmd.InitDefaultVersionFlag();
  }
  FlagCompletionCheck check = checkIfFlagCompletion(cmd, finalArgs, toComplete);
  finalArgs = check.args;
  toComplete = check.toComplete;
  Flag* flag = check.flag;

  // After "--" (or with interspersing off and a positional seen) no flags are completed.
  bool flagCompletion = true;
  // The same args are parsed twice. The copy with an extra "--" only gains one more positional
  // when flag parsing had already stopped (an earlier "--", or interspersing off after a
  // positional), so comparing the two counts detects that case.
  std::vector<std::string> withDash = finalArgs;
  withDash.push_back("--");
  (void)cmd.ParseFlags(withDash);
  size_t newArgCount = cmd.Flags().NArg();
  // This parse must come last, because the flag set keeps its Changed bits and Args from the most
  // recent parse, and later steps read them.
  if (auto err = cmd.ParseFlags(finalArgs)) {
    return fail(strfmt::Errorf("Error while parsing flags from args %v: %s", finalArgs, err.Message()),
                ShellCompDirectiveDefault);
  }
  size_t realArgCount = cmd.Flags().NArg();
  if (newArgCount > realArgCount) flagCompletion = false;
  // An unknown-flag error is ignored only once flags have ended, since the "flag" is then just a
  // positional word. Any other check error aborts.
  if (check.err && !(check.unknownFlag && !flagCompletion)) return fail(check.err, ShellCompDirectiveDefault);

  // True only if help or version was set and carries the annotation marking it as one the
  // framework added. Completion then stops with no candidates and no file names.
  auto helpOrVersion = [&] {
    Flag* h = cmd.Flags().Lookup("help");
    Flag* v = cmd.Flags().Lookup("version");
    return (h && h->Changed && h->Annotations.count(FlagSetByCobraAnnotation)) ||
           (v && v->Changed && v->Annotations.count(FlagSetByCobraAnnotation));
  };
  if (helpOrVersion()) return {{}, ShellCompDirectiveNoFileComp};
  // After parsing, Args holds only the positionals. With flag parsing off, the raw words, flags
  // included, are kept.
  if (!cmd.DisableFlagParsing) finalArgs = cmd.Flags().Args();

  std::vector<std::string> completions;
  ShellCompDirective directive = ShellCompDirectiveDefault;

  // Flag-name completion: the word starts with '-', has no '=', is not a flag value, and flags
  // have not ended.
  if (!flag && !toComplete.empty() && toComplete[0] == '-' && toComplete.find('=') == std::string::npos &&
      flagCompletion) {
    // Required, unset flags take precedence. Only when there are none are all other flags listed.
    completions = requiredFlagCompletions(cmd, toComplete);
    if (completions.empty()) {
      auto visit = [&](Flag& f) {
        std::string type = f.Value->Type();
        // Flags whose value type name mentions Slice or Array, or starts with "stringTo", may
        // repeat, so they stay on offer even after being set.
        bool multiple = type.find("Slice") != std::string::npos || type.find("Array") != std::string::npos ||
                        type.starts_with("stringTo");
        if (!f.Changed || multiple) {
          auto names = flagNameCompletions(f, toComplete);
          completions.insert(completions.end(), names.begin(), names.end());
        }
      };
      cmd.NonInheritedFlags().VisitAll(visit);
      cmd.InheritedFlags().VisitAll(visit);
    }
    directive = ShellCompDirectiveNoFileComp;
    // A single candidate ending in '=' gets no trailing space, so the value can be typed right
    // after it.
    if (completions.size() == 1 && !completions[0].empty() && completions[0].back() == '=') {
      directive = ShellCompDirectiveNoSpace;
    }
    // With flag parsing off, control falls through so the ValidArgsFunction result is appended to
    // these names.
    if (!cmd.DisableFlagParsing) return {completions, directive};
  } else if (!flag) {
    // Positional completion. If a local, non-persistent flag has already been set, subcommands are
    // no longer suggested.
    bool localFlagSet = false;
    FlagSet localNonPersistent = cmd.LocalNonPersistentFlags();
    cmd.NonInheritedFlags().VisitAll([&](Flag& f) {
      if (localNonPersistent.Lookup(f.Name) && f.Changed) localFlagSet = true;
    });
    // Subcommands are offered only as the first positional. NoFileComp is set as soon as any
    // available subcommand exists, even if none matches the prefix.
    if (finalArgs.empty() && !localFlagSet) {
      for (Command* sub : cmd.Commands()) {
        if (sub->IsAvailableCommand() || sub == cmd.HelpCommand()) {
          if (sub->Name().starts_with(toComplete)) completions.push_back(sub->Name() + "\t" + sub->Short);
          directive = ShellCompDirectiveNoFileComp;
        }
      }
    }
    // Required flags are offered next to positionals as well. With an empty word, every unset
    // required flag matches.
    auto required = requiredFlagCompletions(cmd, toComplete);
    completions.insert(completions.end(), required.begin(), required.end());
    // A static ValidArgs list is used only for the first positional. Once it is present,
    // ValidArgsFunction is never consulted for this command, whatever the argument position.
    if (!cmd.ValidArgs.empty()) {
      if (finalArgs.empty()) {
        for (const auto& v : cmd.ValidArgs) {
          if (v.starts_with(toComplete)) completions.push_back(v);
        }
        directive = ShellCompDirectiveNoFileComp;
      }
      return {completions, directive};
    }
  }

  // A flag value uses the flag's registered function, and anything else uses the command's
  // ValidArgsFunction.
  CompletionFunc fn = flag ? cmd.GetFlagCompletionFunc(flag) : cmd.ValidArgsFunction;
  // A "value" after flags have ended is really a positional, so the positional function applies.
  if (flag && !flagCompletion) fn = cmd.ValidArgsFunction;
  if (fn) {
    // The function's candidates are appended to any gathered above, but its directive replaces the
    // earlier one.
    auto [comps, d] = fn(cmd, finalArgs, toComplete);
    completions.insert(completions.end(), comps.begin(), comps.end());
    directive = d;
  }
  return {completions, directive};
}

// ---- The hidden "__complete" command and the "completion" command ------------------

void initCompleteCmd(Command& root, const std::vector<std::string>& args) {
  // The command is named by ShellCompRequestCmd, with ShellCompNoDescRequestCmd as an alias. It is
  // hidden, and flag parsing is off so every typed word reaches Run verbatim. At least one
  // argument, the word being completed, is required.
  auto complete = std::make_unique<Command>(std::string(ShellCompRequestCmd) + " [command-line]");
  complete->Aliases = {ShellCompNoDescRequestCmd};
  complete->DisableFlagsInUseLine = true;
  complete->Hidden = true;
  complete->DisableFlagParsing = true;
  complete->Args = MinimumNArgs(1);
  complete->Short = "Request shell completion choices for the specified command-line";
  complete->Long = std::string(ShellCompRequestCmd) +
                   " is a special command that is used by the shell completion logic\n"
                   "to request completion choices for the specified command-line.";
  // Computes candidates from the root and writes them to stdout in the line format the scripts
  // parse. Errors and the directive's name go to stderr, which every script discards.
  complete->Run = [](Command& c, const std::vector<std::string>& args) {
    errors::Error err;
    Command& root = *c.Root();
    auto [completions, directive] = GetCompletions(root, args, &err);
    if (err) c.ErrOrStderr() << "Error: " << err.Message() << "\n";
    // Descriptions are dropped when the alias was used or when the root disables them.
    bool noDescriptions = c.CalledAs() == ShellCompNoDescRequestCmd || root.CompletionOptions.DisableDescriptions;
    std::ostream& out = c.OutOrStdout();
    for (std::string comp : completions) {
      // Each candidate is cut at its first tab (descriptions off) and then at its first newline,
      // then trimmed. For example, "  foo\tbar\nx " becomes "foo\tbar", or "foo" without
      // descriptions. An all-blank candidate is printed as an empty line.
      if (noDescriptions) comp = comp.substr(0, comp.find('\t'));
      comp = comp.substr(0, comp.find('\n'));
      size_t b = comp.find_first_not_of(" \t\r\n\v\f");
      size_t e = comp.find_last_not_of(" \t\r\n\v\f");
      comp = b == std::string::npos ? "" : comp.substr(b, e - b + 1);
      out << comp << "\n";
    }
    // The final ":<number>" line carries the directive bits, and each script reads it as the last
    // line of output.
    out << ":" << static_cast<int>(directive) << "\n" << std::flush;
    c.ErrOrStderr() << "Completion ended with directive: " << directiveString(directive) << "\n";
  };
  // The command is added only temporarily. It is removed unless args resolve to the request
  // command itself, so it stays absent from ordinary runs.
  Command* added = root.AddCommand(std::move(complete));
  auto found = root.Find(args);
  if (found.err || !found.cmd || found.cmd->Name() != ShellCompRequestCmd) root.RemoveCommand(added);
}

namespace {

// Completion function for the completion commands, which take no positionals: it returns nothing
// and suppresses file names.
CompletionResult noFileCompletions(Command&, const std::vector<std::string>&, const std::string&) {
  return {{}, ShellCompDirectiveNoFileComp};
}

// Builds one per-shell subcommand that takes no arguments. gen receives the root, the output
// stream and whether descriptions are wanted.
std::unique_ptr<Command> shellCommand(const std::string& shell, const std::string& longText, bool haveNoDescFlag,
                                      errors::Error (*gen)(Command&, std::ostream&, bool)) {
  auto c = std::make_unique<Command>(shell);
  c->Short = "Generate the autocompletion script for " + shell;
  c->Long = longText;
  c->Args = NoArgs;
  c->DisableFlagsInUseLine = true;
  c->ValidArgsFunction = noFileCompletions;
  // Points at the --no-descriptions flag's storage when the flag exists, and stays null otherwise.
  // The lambda captures the pointer and tests it before reading through it.
  bool* noDesc = nullptr;
  if (haveNoDescFlag) noDesc = c->Flags().Bool("no-descriptions", false, "disable completion descriptions");
  c->RunE = [noDesc, gen](Command& cmd, const std::vector<std::string>&) -> errors::Error {
    // Descriptions are on unless the flag is set or the root disables them. The script is always
    // generated for the root, not for this subcommand.
    bool desc = !(noDesc && *noDesc) && !cmd.Root()->CompletionOptions.DisableDescriptions;
    return gen(*cmd.Root(), cmd.OutOrStdout(), desc);
  };
  return c;
}

}  // namespace

// Adds the default "completion" command to this command, unless it is disabled or the user already
// defined one named or aliased "completion".
void Command::InitDefaultCompletionCmd(const std::vector<std::string>& args) {
  if (CompletionOptions.DisableDefaultCmd) return;
  for (const auto& c : commands_) {
    if (c->Name() == "completion" || c->HasAlias("completion")) return;
  }
  // The --no-descriptions flag is offered only when descriptions are not already disabled
  // globally.
  bool haveNoDescFlag = !CompletionOptions.DisableNoDescFlag && !CompletionOptions.DisableDescriptions;
  // Only the request command and help count as non-real subcommands. A program without real
  // subcommands gets no completion command, unless the first word is "completion" itself.
  bool hasSubCommands = false;
  for (const auto& c : commands_) {
    if (c->Name() != ShellCompRequestCmd && c->Name() != "help") {
      hasSubCommands = true;
      break;
    }
  }
  if (!hasSubCommands && (args.empty() || args[0] != "completion")) return;

  // The root's name appears in the help texts, since the scripts complete the whole program.
  const std::string name = Root()->Name();
  auto completion = std::make_unique<Command>("completion");
  completion->Short = "Generate the autocompletion script for the specified shell";
  completion->Long = "Generate the autocompletion script for " + name +
                     " for the specified shell.\nSee each sub-command's help for details on how to use the generated "
                     "script.\n";
  completion->Args = NoArgs;
  completion->ValidArgsFunction = noFileCompletions;
  // HiddenDefaultCmd only hides the command from help; it is still added.
  completion->Hidden = CompletionOptions.HiddenDefaultCmd;

  completion->AddCommand(shellCommand(
      "bash",
      "Generate the autocompletion script for the bash shell.\n\n"
      "This script depends on the 'bash-completion' package.\n"
      "If it is not installed already, you can install it via your OS's package manager.\n\n"
      "To load completions in your current shell session:\n\n"
      "\tsource <(" + name + " completion bash)\n\n"
      "To load completions for every new session, execute once:\n\n"
      "#### Linux:\n\n"
      "\t" + name + " completion bash > /etc/bash_completion.d/" + name + "\n\n"
      "#### macOS:\n\n"
      "\t" + name + " completion bash > $(brew --prefix)/etc/bash_completion.d/" + name + "\n\n"
      "You will need to start a new shell for this setup to take effect.\n",
      haveNoDescFlag, GenBashCompletionV2));
  completion->AddCommand(shellCommand(
      "zsh",
      "Generate the autocompletion script for the zsh shell.\n\n"
      "If shell completion is not already enabled in your environment you will need\n"
      "to enable it.  You can execute the following once:\n\n"
      "\techo \"autoload -U compinit; compinit\" >> ~/.zshrc\n\n"
      "To load completions in your current shell session:\n\n"
      "\tsource <(" + name + " completion zsh)\n\n"
      "To load completions for every new session, execute once:\n\n"
      "#### Linux:\n\n"
      "\t" + name + " completion zsh > \"${fpath[1]}/_" + name + "\"\n\n"
      "#### macOS:\n\n"
      "\t" + name + " completion zsh > $(brew --prefix)/share/zsh/site-functions/_" + name + "\n\n"
      "You will need to start a new shell for this setup to take effect.\n",
      haveNoDescFlag, GenZshCompletion));
  completion->AddCommand(shellCommand(
      "fish",
      "Generate the autocompletion script for the fish shell.\n\n"
      "To load completions in your current shell session:\n\n"
      "\t" + name + " completion fish | source\n\n"
      "To load completions for every new session, execute once:\n\n"
      "\t" + name + " completion fish > ~/.config/fish/completions/" + name + ".fish\n\n"
      "You will need to start a new shell for this setup to take effect.\n",
      haveNoDescFlag, GenFishCompletion));
  completion->AddCommand(shellCommand(
      "powershell",
      "Generate the autocompletion script for powershell.\n\n"
      "To load completions in your current shell session:\n\n"
      "\t" + name + " completion powershell | Out-String | Invoke-Expression\n\n"
      "To load completions for every new session, add the output of the above command\n"
      "to your powershell profile.\n",
      haveNoDescFlag, GenPowerShellCompletion));
  // Ownership moves into this command's children.
  AddCommand(std::move(completion));
}

// ---- Scripts -------------------------------------------------------------------------

namespace {

// A name usable in shell function and variable names.
std::string varName(const std::string& name) {
  // Replaces every char outside ASCII letters, digits and '_' with '_', keeping the length. For
  // example, "my-app.v2" becomes "my_app_v2".
  std::string out;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    out += ok ? c : '_';
  }
  return out;
}

// Bash script. render replaces @NAME@, @NAMES@, @VAR@ and @REQUEST@. It hard-codes the directive
// bits 1, 2, 4, 8, 16 and 32, which must match the values printed by the request command. Missing
// or non-numeric directive lines are treated as 1 (error, no candidates). Descriptions are shown
// only when more than one candidate is listed. If nothing is left and bit 4 is clear, bash falls
// back to its default file completion.
constexpr const char* kBashTemplate = R"BASH(# bash completion for @NAME@                                 -*- shell-script -*-
#
# Load it with:  source <(@NAME@ completion bash)
# The program itself computes the candidates: this script calls
# "@NAME@ @REQUEST@ <words...>" and reads one candidate per line, then ":<directive>".

__@VAR@_debug()
{
    if [[ -n ${BASH_COMP_DEBUG_FILE-} ]]; then
        echo "$*" >> "${BASH_COMP_DEBUG_FILE}"
    fi
}

# Runs the program and fills the arrays __@VAR@_comps and the variable __@VAR@_directive.
__@VAR@_get_completion_results()
{
    local prog=${words[0]}
    # A leading ~ is not expanded in the words the shell hands over.
    if [[ $prog == "~"* ]]; then
        prog=${HOME}${prog:1}
    fi
    local -a request=("$prog" @REQUEST@)
    if (( cword > 1 )); then
        request+=("${words[@]:1:cword-1}")
    fi
    request+=("$cur")
    __@VAR@_debug "request: ${request[*]}"

    local out line
    out=$("${request[@]}" 2>/dev/null)
    __@VAR@_comps=()
    __@VAR@_directive=1
    while IFS='' read -r line; do
        __@VAR@_comps+=("$line")
    done <<< "$out"
    # The last line is the directive.
    local last=${__@VAR@_comps[${#__@VAR@_comps[@]}-1]}
    if [[ $last == :* ]]; then
        __@VAR@_directive=${last:1}
        unset '__@VAR@_comps[${#__@VAR@_comps[@]}-1]'
    fi
    if [[ ! $__@VAR@_directive =~ ^[0-9]+$ ]]; then
        __@VAR@_directive=1
    fi
    # An empty output gives one empty line: drop it.
    if (( ${#__@VAR@_comps[@]} == 1 )) && [[ -z ${__@VAR@_comps[0]} ]]; then
        __@VAR@_comps=()
    fi
    __@VAR@_debug "directive: ${__@VAR@_directive}, ${#__@VAR@_comps[@]} candidates"
}

# Shows "name  (description)" when bash lists the candidates, bare names otherwise.
__@VAR@_format_candidates()
{
    local comp name desc longest=0
    local -a names=() descs=()
    for comp in "${__@VAR@_comps[@]}"; do
        name=${comp%%$'\t'*}
        desc=""
        if [[ $comp == *$'\t'* ]]; then
            desc=${comp#*$'\t'}
        fi
        # Only the candidates that start with the word being completed.
        [[ $name == "$cur"* ]] || continue
        names+=("$name")
        descs+=("$desc")
        (( ${#name} > longest )) && longest=${#name}
    done

    COMPREPLY=()
    if (( ${#names[@]} > 1 )) && [[ ${COMP_TYPE-} == 63 ]]; then
        local i cols=${COLUMNS:-80} entry
        for i in "${!names[@]}"; do
            entry=${names[i]}
            if [[ -n ${descs[i]} ]]; then
                printf -v entry '%-*s  (%s)' "$longest" "${names[i]}" "${descs[i]}"
                if (( ${#entry} > cols - 2 )); then
                    entry="${entry:0:cols-6}...)"
                fi
            fi
            COMPREPLY+=("$entry")
        done
    else
        COMPREPLY=("${names[@]}")
    fi
}

__start_@VAR@()
{
    local cur prev words cword
    COMPREPLY=()
    if declare -F _get_comp_words_by_ref >/dev/null 2>&1; then
        # Keep "--flag=value" and "a:b" as single words.
        _get_comp_words_by_ref -n =: cur prev words cword
    else
        # Re-split the line at blanks only, so that "--flag=value" stays one word.
        local line=${COMP_LINE:0:COMP_POINT}
        read -ra words <<< "$line"
        if [[ -z $line || $line == *[[:space:]] ]]; then
            words+=("")
        fi
        cword=$(( ${#words[@]} - 1 ))
        cur=${words[cword]}
    fi

    local -a __@VAR@_comps=()
    local __@VAR@_directive=0
    __@VAR@_get_completion_results

    local directive=$__@VAR@_directive
    if (( (directive & 1) != 0 )); then
        return
    fi
    if (( (directive & 2) != 0 )); then
        compopt -o nospace 2>/dev/null
    fi
    if (( (directive & 32) != 0 )); then
        compopt -o nosort 2>/dev/null
    fi

    # "--flag=val": the shell completes only the part after "=".
    if [[ $cur == -*=* ]]; then
        cur=${cur#*=}
    fi

    if (( (directive & 8) != 0 )); then
        # The candidates are file extensions to filter by.
        local ext pattern=""
        for ext in "${__@VAR@_comps[@]}"; do
            pattern+="${pattern:+|}${ext}"
        done
        if declare -F _filedir >/dev/null 2>&1; then
            _filedir "@($pattern)"
        else
            local f
            while IFS='' read -r f; do COMPREPLY+=("$f"); done < <(compgen -f -X "!*.@($pattern)" -- "$cur"; compgen -d -- "$cur")
        fi
        return
    fi
    if (( (directive & 16) != 0 )); then
        local d
        if (( ${#__@VAR@_comps[@]} == 1 )) && [[ -n ${__@VAR@_comps[0]} ]]; then
            # Directories below the given one.
            while IFS='' read -r d; do COMPREPLY+=("${d#"${__@VAR@_comps[0]}/"}"); done < <(compgen -d -- "${__@VAR@_comps[0]}/$cur")
        else
            while IFS='' read -r d; do COMPREPLY+=("$d"); done < <(compgen -d -- "$cur")
        fi
        return
    fi

    __@VAR@_format_candidates
    if (( ${#COMPREPLY[@]} == 0 )) && (( (directive & 4) == 0 )); then
        # Nothing from the program: fall back to file names.
        compopt -o default 2>/dev/null
    fi
    if declare -F __ltrim_colon_completions >/dev/null 2>&1; then
        __ltrim_colon_completions "$cur"
    fi
}

complete -F __start_@VAR@ @NAMES@

# ex: ts=4 sw=4 et filetype=sh
)BASH";

// Zsh script, used through compdef. Candidates feed _describe, with ':' in names escaped because
// _describe splits on it. A "--flag=" prefix is re-added through -P. Bit 8 filters _files by the
// listed extensions, and bit 16 restricts to directories, under the first line when given. With no
// candidates, bit 4 suppresses the _files fallback. The guard at the end runs the function only
// when zsh calls it, not when sourced.
constexpr const char* kZshTemplate = R"ZSH(#compdef @NAMES@
compdef _@VAR@ @NAMES@

# zsh completion for @NAME@                                 -*- shell-script -*-
# The program itself computes the candidates: this script calls
# "@NAME@ @REQUEST@ <words...>" and reads one candidate per line, then ":<directive>".

__@VAR@_debug()
{
    local file="$BASH_COMP_DEBUG_FILE"
    if [[ -n ${file} ]]; then
        echo "$*" >> "${file}"
    fi
}

_@VAR@()
{
    local shellCompDirectiveError=1
    local shellCompDirectiveNoSpace=2
    local shellCompDirectiveNoFileComp=4
    local shellCompDirectiveFilterFileExt=8
    local shellCompDirectiveFilterDirs=16
    local shellCompDirectiveKeepOrder=32

    local lastParam lastChar flagPrefix out directive comp name desc prog
    local -a completions request

    # The words typed so far, with the shell's quoting removed.
    lastParam=${words[CURRENT]}
    lastChar=${lastParam[-1]}
    prog=${(Q)words[1]}
    prog=${prog/#\~/$HOME}
    request=("$prog" @REQUEST@ "${(@Q)words[2,CURRENT]}")
    # The word under the cursor may be empty: words then lacks it.
    if (( CURRENT > ${#words} )); then
        request+=("")
    fi
    __@VAR@_debug "request: ${request[*]}"

    # "--flag=val": candidates are values; keep the flag in front of them.
    setopt local_options BASH_REMATCH
    if [[ ${lastParam} =~ '-.*=' ]]; then
        flagPrefix=${BASH_REMATCH}
    fi

    out=$("${request[@]}" 2>/dev/null)
    local -a lines
    lines=("${(@f)out}")
    directive=1
    if [[ ${lines[-1]} == :* ]]; then
        directive=${lines[-1]:1}
        lines=("${(@)lines[1,-2]}")
    fi
    if [[ ! $directive =~ ^[0-9]+$ ]]; then
        directive=1
    fi
    __@VAR@_debug "directive: ${directive}"

    if (( (directive & shellCompDirectiveError) != 0 )); then
        return 1
    fi

    for comp in "${lines[@]}"; do
        [[ -z $comp ]] && continue
        name=${comp%%$'\t'*}
        desc=""
        if [[ $comp == *$'\t'* ]]; then
            desc=${comp#*$'\t'}
        fi
        # _describe separates the name and the description with ':'.
        name=${name//:/\\:}
        if [[ -n $desc ]]; then
            completions+=("${name}:${desc}")
        else
            completions+=("${name}")
        fi
    done

    if (( (directive & shellCompDirectiveFilterFileExt) != 0 )); then
        local filter=""
        for comp in "${lines[@]}"; do
            [[ -z $comp ]] && continue
            filter+="${filter:+|}${comp}"
        done
        if [[ -n $filter ]]; then
            _files -g "*.(${filter})"
        else
            _files
        fi
        return
    fi
    if (( (directive & shellCompDirectiveFilterDirs) != 0 )); then
        if [[ -n ${lines[1]} ]]; then
            _files -W "${lines[1]}" -/
        else
            _files -/
        fi
        return
    fi

    local -a opts
    if [[ -n $flagPrefix ]]; then
        opts+=(-P "$flagPrefix")
    fi
    if (( (directive & shellCompDirectiveNoSpace) != 0 )); then
        opts+=(-S '')
    fi
    if (( ${#completions} > 0 )); then
        if (( (directive & shellCompDirectiveKeepOrder) != 0 )); then
            _describe -V completions completions "${opts[@]}"
        else
            _describe completions completions "${opts[@]}"
        fi
        return
    fi
    if (( (directive & shellCompDirectiveNoFileComp) != 0 )); then
        return 1
    fi
    _files
}

# Run the function only when zsh calls it for completion, not when sourced.
if [ "${funcstack[1]}" = "_@VAR@" ]; then
    _@VAR@
fi
)ZSH";

// Fish script. __@VAR@_prepare_completions is the rule's condition: success makes fish use
// __@VAR@_comp_results with file completion off (-f), and failure leaves fish to complete file
// names. An error directive succeeds with an empty list. Bits 8 and 16 fail, so plain file
// completion applies without the extension or directory filter. The KeepOrder bit is not read.
// Existing completions for each name are erased first.
constexpr const char* kFishTemplate = R"FISH(# fish completion for @NAME@                                 -*- shell-script -*-
# The program itself computes the candidates: this script calls
# "@NAME@ @REQUEST@ <words...>" and reads one candidate per line, then ":<directive>".

function __@VAR@_debug
    set -l file "$BASH_COMP_DEBUG_FILE"
    if test -n "$file"
        echo "$argv" >> $file
    end
end

# Asks the program; prints the candidates (with the flag prefix for
# "--flag=value") and sets the global __@VAR@_directive.
function __@VAR@_perform_completion
    set -l args (commandline -opc)
    set -l lastArg (commandline -ct)
    set -l prog $args[1]
    set -e args[1]
    __@VAR@_debug "request: $prog @REQUEST@ $args $lastArg"
    set -l results ($prog @REQUEST@ $args $lastArg 2>/dev/null)
    set -g __@VAR@_directive 1
    if test (count $results) -eq 0
        return
    end
    set -l last $results[-1]
    if string match -q -r -- '^:[0-9]+$' $last
        set -g __@VAR@_directive (string sub --start 2 -- $last)
        set -e results[-1]
    end
    set -l flagPrefix (string match -r -- '^-.*=' $lastArg)
    for comp in $results
        if test -n "$comp"
            printf '%s%s\n' "$flagPrefix" "$comp"
        end
    end
end

# The condition of the completion rule: fills __@VAR@_comp_results and
# succeeds when the program's candidates (possibly none) are to be used;
# fails when the shell should complete file names instead.
function __@VAR@_prepare_completions
    set -g __@VAR@_comp_results (__@VAR@_perform_completion)
    set -l directive $__@VAR@_directive
    # Bits: 1 error, 2 no space, 4 no file completion, 8 file extensions, 16 directories.
    if test (math "floor($directive / 1) % 2") -eq 1
        set -g __@VAR@_comp_results
        return 0
    end
    if test (math "floor($directive / 8) % 2") -eq 1; or test (math "floor($directive / 16) % 2") -eq 1
        # Filtering by extension or directory is left to the shell's file completion.
        set -g __@VAR@_comp_results
        return 1
    end
    if test (count $__@VAR@_comp_results) -eq 0
        if test (math "floor($directive / 4) % 2") -eq 1
            return 0
        end
        return 1
    end
    return 0
end

for __@VAR@_name in @NAMES@
    complete -c $__@VAR@_name -e
    complete -c $__@VAR@_name -n '__@VAR@_prepare_completions' -f -a '$__@VAR@_comp_results'
end
)FISH";

// PowerShell script. Words are taken from the syntax tree up to the cursor, and the current word
// is removed from the arguments when it equals the last one. An empty word is passed as '""'.
// Results are sorted unless bit 32 is set. Returning $null lets PowerShell complete file names,
// while '' suppresses that when bit 4 is set. A lone candidate gets a trailing space unless bit 2
// is set.
constexpr const char* kPowerShellTemplate = R"PS(# powershell completion for @NAME@                           -*- shell-script -*-
# The program itself computes the candidates: this script calls
# "@NAME@ @REQUEST@ <words...>" and reads one candidate per line, then ":<directive>".

function __@VAR@_debug {
    if ($env:BASH_COMP_DEBUG_FILE) {
        "$args" | Out-File -Append -FilePath "$env:BASH_COMP_DEBUG_FILE"
    }
}

[scriptblock]${__@VAR@CompleterBlock} = {
    param(
        $WordToComplete,
        $CommandAst,
        $CursorPosition
    )

    $ShellCompDirectiveError = 1
    $ShellCompDirectiveNoSpace = 2
    $ShellCompDirectiveNoFileComp = 4
    $ShellCompDirectiveFilterFileExt = 8
    $ShellCompDirectiveFilterDirs = 16
    $ShellCompDirectiveKeepOrder = 32

    # The words before the cursor, the program first.
    $Words = @()
    foreach ($element in $CommandAst.CommandElements) {
        if ($element.Extent.StartOffset -ge $CursorPosition) { break }
        $Words += $element.Extent.Text
    }
    $Program = $Words[0]
    $Arguments = @()
    if ($Words.Count -gt 1) { $Arguments = $Words[1..($Words.Count - 1)] }
    if ($Arguments.Count -gt 0 -and $Arguments[-1] -eq $WordToComplete) {
        $Arguments = if ($Arguments.Count -gt 1) { $Arguments[0..($Arguments.Count - 2)] } else { @() }
    }
    __@VAR@_debug "request: $Program @REQUEST@ $Arguments $WordToComplete"

    # Pass an empty word explicitly (native programs drop empty strings otherwise).
    $Last = if ($WordToComplete -eq '') { '""' } else { $WordToComplete }
    $Out = & $Program @REQUEST@ @Arguments $Last 2>$null

    $Directive = 1
    $Candidates = @()
    foreach ($Line in $Out) {
        if ($Line -match '^:([0-9]+)$') { $Directive = [int]$Matches[1] } else { $Candidates += $Line }
    }
    __@VAR@_debug "directive: $Directive"

    if (($Directive -band $ShellCompDirectiveError) -ne 0) { return }

    $Prefix = ''
    if ($WordToComplete -match '^(-.*=)') {
        $Prefix = $Matches[1]
    }

    $Results = @()
    foreach ($Candidate in $Candidates) {
        $Name, $Desc = $Candidate -split "`t", 2
        if (-not $Desc) { $Desc = ' ' }
        if ("$Prefix$Name" -like "$WordToComplete*") {
            $Text = "$Prefix$Name"
            if (($Directive -band $ShellCompDirectiveNoSpace) -eq 0 -and $Candidates.Count -eq 1) { $Text = "$Text " }
            $Results += [System.Management.Automation.CompletionResult]::new($Text, $Name, 'ParameterValue', $Desc)
        }
    }
    if (($Directive -band $ShellCompDirectiveKeepOrder) -eq 0) {
        $Results = $Results | Sort-Object -Property ListItemText
    }
    if ($Results.Count -eq 0 -and ($Directive -band $ShellCompDirectiveNoFileComp) -eq 0) {
        # Let PowerShell complete file names.
        return $null
    }
    if ($Results.Count -eq 0) { return '' }
    $Results
}

Register-ArgumentCompleter -CommandName @PSNAMES@ -ScriptBlock ${__@VAR@CompleterBlock}
)PS";

// The program's name and its aliases: the shell completes each of them.
std::vector<std::string> programNames(const Command& root) {
  // The root's name always comes first. An alias is kept only if it is non-empty and every char is
  // alphanumeric, '-', '_' or '.', so an alias like "my app" is skipped.
  std::vector<std::string> names{root.Name()};
  for (const auto& a : root.Aliases) {
    bool plain = !a.empty();
    // The cast keeps std::isalnum defined for chars with the high bit set.
    for (char c : a) plain = plain && (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.');
    if (plain) names.push_back(a);
  }
  return names;
}

// Fills a template from the root. For a root "app" with alias "ap", @NAMES@ becomes "app ap",
// @PSNAMES@ becomes "'app','ap'", and @VAR@ becomes the sanitized root name.
std::string render(const char* tmpl, const Command& root, bool includeDesc) {
  std::string s = tmpl;
  std::string names, psNames;
  for (const auto& n : programNames(root)) {
    names += (names.empty() ? "" : " ") + n;
    psNames += (psNames.empty() ? "'" : ",'") + n + "'";
  }
  s = text::ReplaceAll(s, "@NAMES@", names);
  s = text::ReplaceAll(s, "@PSNAMES@", psNames);
  s = text::ReplaceAll(s, "@VAR@", varName(root.Name()));
  // Choosing the alias makes the script's request print names without descriptions, because Run
  // strips them when called by that name.
  s = text::ReplaceAll(s, "@REQUEST@", includeDesc ? ShellCompRequestCmd : ShellCompNoDescRequestCmd);
  s = text::ReplaceAll(s, "@NAME@", root.Name());
  return s;
}

// Flushes before testing the stream, so a write failure surfaces here as an error rather than
// being lost.
errors::Error writeScript(std::ostream& out, const std::string& text) {
  out << text;
  out.flush();
  if (!out) return errors::New("writing the completion script failed");
  return {};
}

}  // namespace

// Each generator renders its shell's template with the root's names and the chosen request
// command, then writes it through writeScript.
errors::Error GenBashCompletionV2(Command& root, std::ostream& out, bool includeDesc) {
  return writeScript(out, render(kBashTemplate, root, includeDesc));
}

errors::Error GenZshCompletion(Command& root, std::ostream& out, bool includeDesc) {
  return writeScript(out, render(kZshTemplate, root, includeDesc));
}

errors::Error GenFishCompletion(Command& root, std::ostream& out, bool includeDesc) {
  return writeScript(out, render(kFishTemplate, root, includeDesc));
}

// The PowerShell template is the only one that uses @PSNAMES@, the quoted, comma-separated name
// list.
errors::Error GenPowerShellCompletion(Command& root, std::ostream& out, bool includeDesc) {
  return writeScript(out, render(kPowerShellTemplate, root, includeDesc));
}

}  // namespace cli
