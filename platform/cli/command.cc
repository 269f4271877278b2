#include "platform/cli/command.h"
#include "platform/text/text.h"

#include <algorithm>
#include <fstream>
#include <iostream>
#include <sstream>

namespace cli {

namespace {

constexpr int kMinNamePadding = 11;
constexpr int kMinCommandPathPadding = 11;
constexpr int kMinUsagePadding = 25;
constexpr const char* kHelpFlagName = "help";

std::vector<std::string>& processArgs() {
  static std::vector<std::string> args;
  return args;
}
bool& processArgsSet() {
  static bool set = false;
  return set;
}

// argv without the program name, from /proc when the entry did not hand it over.
std::vector<std::string> readProcessArgs() {
  if (processArgsSet()) return processArgs();
  std::vector<std::string> out;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string arg;
  bool first = true;
  while (std::getline(in, arg, '\0')) {
    if (first) {
      first = false;
      continue;
    }
    out.push_back(arg);
  }
  return out;
}

bool commandNameMatches(const std::string& a, const std::string& b) { return a == b; }

// Levenshtein distance over bytes, optionally case-insensitive.
int levenshtein(std::string s, std::string t, bool ignoreCase) {
  if (ignoreCase) {
    s = text::ToLowerASCII(s);
    t = text::ToLowerASCII(t);
  }
  std::vector<std::vector<int>> d(s.size() + 1, std::vector<int>(t.size() + 1));
  for (size_t i = 0; i <= s.size(); i++) d[i][0] = static_cast<int>(i);
  for (size_t j = 0; j <= t.size(); j++) d[0][j] = static_cast<int>(j);
  for (size_t j = 1; j <= t.size(); j++) {
    for (size_t i = 1; i <= s.size(); i++) {
      if (s[i - 1] == t[j - 1]) {
        d[i][j] = d[i - 1][j - 1];
      } else {
        d[i][j] = std::min({d[i - 1][j], d[i][j - 1], d[i - 1][j - 1]}) + 1;
      }
    }
  }
  return d[s.size()][t.size()];
}

bool hasNoOptDefVal(const std::string& name, const FlagSet& fs) {
  Flag* f = fs.Lookup(name);
  return f && !f->NoOptDefVal.empty();
}

bool shortHasNoOptDefVal(const std::string& name, const FlagSet& fs) {
  if (name.empty()) return false;
  Flag* f = fs.ShorthandLookup(name.substr(0, 1));
  return f && !f->NoOptDefVal.empty();
}

// The positional words of `args` as the command search sees them: flags are
// dropped, and a flag that takes a value drops the next word too.
std::vector<std::string> stripFlags(const std::vector<std::string>& in, const FlagSet& flags) {
  std::vector<std::string> commands;
  size_t i = 0;
  while (i < in.size()) {
    const std::string& s = in[i++];
    size_t remaining = in.size() - i;
    if (s == "--") break;
    bool longWithValue = s.starts_with("--") && s.find('=') == std::string::npos && !hasNoOptDefVal(s.substr(2), flags);
    bool shortWithValue = s.starts_with("-") && s.find('=') == std::string::npos && s.size() == 2 &&
                          !shortHasNoOptDefVal(s.substr(1), flags);
    if (longWithValue || shortWithValue) {
      if (remaining <= 1) break;
      i++;
      continue;
    }
    if (!s.empty() && s[0] != '-') commands.push_back(s);
  }
  return commands;
}

bool canBackquote(const std::string& s) {
  for (unsigned char c : s) {
    if (c == '`' || (c < ' ' && c != '\t') || c == 0x7f) return false;
  }
  return s.find("\xEF\xBB\xBF") == std::string::npos;
}

// Go's %#q of a []string.
std::string sharpQList(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); i++) {
    if (i) out += ' ';
    out += canBackquote(v[i]) ? "`" + v[i] + "`" : text::Quote(v[i]);
  }
  return out + "]";
}

}  // namespace

std::string Rpad(const std::string& s, int width) {
  size_t n = text::RuneCount(s);
  if (width <= 0 || n >= static_cast<size_t>(width)) return s;
  return s + std::string(static_cast<size_t>(width) - n, ' ');
}

// ---- Construction and tree ---------------------------------------------------

Command::Command() = default;
Command::Command(std::string use) : Use(std::move(use)) {}
Command::~Command() = default;

void Command::SetProcessArgs(int argc, const char* const* argv) {
  processArgs().clear();
  for (int i = 1; i < argc; i++) processArgs().push_back(argv[i]);
  processArgsSet() = true;
}

Command* Command::AddCommand(std::unique_ptr<Command> cmd) {
  if (!cmd || cmd.get() == this) return nullptr;
  Command* raw = cmd.get();
  raw->parent_ = this;
  maxUseLen_ = std::max(maxUseLen_, raw->Use.size());
  maxPathLen_ = std::max(maxPathLen_, raw->CommandPath().size());
  maxNameLen_ = std::max(maxNameLen_, raw->Name().size());
  commands_.push_back(std::move(cmd));
  return raw;
}

std::unique_ptr<Command> Command::RemoveCommand(Command* cmd) {
  for (auto it = commands_.begin(); it != commands_.end(); ++it) {
    if (it->get() != cmd) continue;
    std::unique_ptr<Command> out = std::move(*it);
    commands_.erase(it);
    out->parent_ = nullptr;
    if (helpCommand_ == cmd) helpCommand_ = nullptr;
    recomputeMaxLens();
    return out;
  }
  return nullptr;
}

void Command::recomputeMaxLens() {
  maxUseLen_ = maxPathLen_ = maxNameLen_ = 0;
  for (const auto& c : commands_) {
    maxUseLen_ = std::max(maxUseLen_, c->Use.size());
    maxPathLen_ = std::max(maxPathLen_, c->CommandPath().size());
    maxNameLen_ = std::max(maxNameLen_, c->Name().size());
  }
}

std::vector<Command*> Command::Commands() const {
  std::vector<Command*> out;
  out.reserve(commands_.size());
  for (const auto& c : commands_) out.push_back(c.get());
  if (EnableCommandSorting) {
    std::stable_sort(out.begin(), out.end(), [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
  }
  return out;
}

Command* Command::Root() {
  Command* c = this;
  while (c->parent_) c = c->parent_;
  return c;
}

const Command* Command::Root() const {
  const Command* c = this;
  while (c->parent_) c = c->parent_;
  return c;
}

std::unique_ptr<Command> Command::Clone() const {
  auto c = std::make_unique<Command>();
  c->Use = Use;
  c->Aliases = Aliases;
  c->Short = Short;
  c->Long = Long;
  c->Example = Example;
  c->ValidArgs = ValidArgs;
  c->ValidArgsFunction = ValidArgsFunction;
  c->Args = Args;
  c->Annotations = Annotations;
  c->Version = Version;
  c->Deprecated = Deprecated;
  c->Hidden = Hidden;
  c->PersistentPreRun = PersistentPreRun;
  c->PersistentPreRunE = PersistentPreRunE;
  c->PreRun = PreRun;
  c->PreRunE = PreRunE;
  c->Run = Run;
  c->RunE = RunE;
  c->PostRun = PostRun;
  c->PostRunE = PostRunE;
  c->PersistentPostRun = PersistentPostRun;
  c->PersistentPostRunE = PersistentPostRunE;
  c->SilenceErrors = SilenceErrors;
  c->SilenceUsage = SilenceUsage;
  c->DisableFlagParsing = DisableFlagParsing;
  c->DisableAutoGenTag = DisableAutoGenTag;
  c->DisableFlagsInUseLine = DisableFlagsInUseLine;
  c->CompletionOptions = CompletionOptions;

  // Own flags only: flags merged in from ancestors and the framework's help
  // flag are left out; they are merged / re-created for the copy's new place.
  FlagSet parents = parentsPersistentFlags();
  c->flags_.SortFlags = flags_.SortFlags;
  c->flags_.SetInterspersed(flags_.GetInterspersed());
  for (Flag* f : flags_.All()) {
    if (f->Annotations.count(FlagSetByCobraAnnotation)) continue;
    if (pflags_.Lookup(f->Name) == f || parents.Lookup(f->Name) == f) continue;
    c->flags_.AddFlag(flags_.LookupShared(f->Name));
  }
  c->pflags_ = pflags_;
  c->usageFunc_ = usageFunc_;
  c->helpFunc_ = helpFunc_;
  c->flagErrorFunc_ = flagErrorFunc_;
  c->errPrefix_ = errPrefix_;
  c->flagCompletions_ = flagCompletions_;
  c->out_ = out_;
  c->err_ = err_;
  if (pendingHelpCommand_) c->pendingHelpCommand_ = pendingHelpCommand_->Clone();
  for (const auto& child : commands_) {
    Command* copy = c->AddCommand(child->Clone());
    if (child.get() == helpCommand_) c->helpCommand_ = copy;
  }
  return c;
}

// ---- Names -------------------------------------------------------------------

std::string Command::Name() const {
  size_t i = Use.find(' ');
  return i == std::string::npos ? Use : Use.substr(0, i);
}

std::string Command::DisplayName() const {
  auto it = Annotations.find(CommandDisplayNameAnnotation);
  return it != Annotations.end() ? it->second : Name();
}

std::string Command::CommandPath() const {
  if (parent_) return parent_->CommandPath() + " " + Name();
  return DisplayName();
}

std::string Command::UseLine() const {
  std::string use = Use;
  std::string name = Name();
  if (size_t i = use.find(name); i != std::string::npos) use.replace(i, name.size(), DisplayName());
  std::string line = parent_ ? parent_->CommandPath() + " " + use : use;
  if (DisableFlagsInUseLine) return line;
  if (HasAvailableFlags() && line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

std::string Command::NameAndAliases() const {
  std::string out = Name();
  for (const auto& a : Aliases) out += ", " + a;
  return out;
}

bool Command::HasAlias(const std::string& name) const {
  for (const auto& a : Aliases) {
    if (commandNameMatches(a, name)) return true;
  }
  return false;
}

std::string Command::CalledAs() const { return calledAs_; }

// ---- State -------------------------------------------------------------------

bool Command::Runnable() const { return static_cast<bool>(Run) || static_cast<bool>(RunE); }

bool Command::HasAvailableSubCommands() const {
  for (const auto& c : commands_) {
    if (c->IsAvailableCommand()) return true;
  }
  return false;
}

bool Command::IsAvailableCommand() const {
  if (!Deprecated.empty() || Hidden) return false;
  if (parent_ && parent_->helpCommand_ == this) return false;
  return Runnable() || HasAvailableSubCommands();
}

bool Command::IsAdditionalHelpTopicCommand() const {
  if (Runnable() || !Deprecated.empty() || Hidden) return false;
  for (const auto& c : commands_) {
    if (!c->IsAdditionalHelpTopicCommand()) return false;
  }
  return true;
}

bool Command::HasHelpSubCommands() const {
  for (const auto& c : commands_) {
    if (c->IsAdditionalHelpTopicCommand()) return true;
  }
  return false;
}

int Command::NamePadding() const {
  if (!parent_ || static_cast<size_t>(kMinNamePadding) > parent_->maxNameLen_) return kMinNamePadding;
  return static_cast<int>(parent_->maxNameLen_);
}

int Command::CommandPathPadding() const {
  if (!parent_ || static_cast<size_t>(kMinCommandPathPadding) > parent_->maxPathLen_) return kMinCommandPathPadding;
  return static_cast<int>(parent_->maxPathLen_);
}

int Command::UsagePadding() const {
  if (!parent_ || static_cast<size_t>(kMinUsagePadding) > parent_->maxUseLen_) return kMinUsagePadding;
  return static_cast<int>(parent_->maxUseLen_);
}

// ---- Flags -------------------------------------------------------------------

FlagSet Command::parentsPersistentFlags() const {
  FlagSet out(DisplayName());
  out.SortFlags = false;
  for (const Command* p = parent_; p; p = p->parent_) out.AddFlagSet(p->pflags_);
  return out;
}

void Command::mergePersistentFlags() {
  flags_.AddFlagSet(pflags_);
  flags_.AddFlagSet(parentsPersistentFlags());
}

FlagSet Command::LocalFlags() const {
  FlagSet local(DisplayName());
  local.SortFlags = flags_.SortFlags;
  FlagSet parents = parentsPersistentFlags();
  auto addFrom = [&](const FlagSet& fs) {
    for (Flag* f : fs.All()) {
      if (!local.Lookup(f->Name) && f != parents.Lookup(f->Name)) local.AddFlag(fs.LookupShared(f->Name));
    }
  };
  addFrom(flags_);
  addFrom(pflags_);
  return local;
}

FlagSet Command::InheritedFlags() const {
  FlagSet inherited(DisplayName());
  FlagSet local = LocalFlags();
  FlagSet parents = parentsPersistentFlags();
  for (Flag* f : parents.All()) {
    if (!inherited.Lookup(f->Name) && !local.Lookup(f->Name)) inherited.AddFlag(parents.LookupShared(f->Name));
  }
  return inherited;
}

FlagSet Command::InheritedPersistentFlags() const {
  FlagSet out(DisplayName());
  out.AddFlagSet(pflags_);
  out.AddFlagSet(parentsPersistentFlags());
  return out;
}

FlagSet Command::LocalNonPersistentFlags() const {
  FlagSet out(DisplayName());
  FlagSet local = LocalFlags();
  for (Flag* f : local.All()) {
    if (!pflags_.Lookup(f->Name)) out.AddFlag(local.LookupShared(f->Name));
  }
  return out;
}

Flag* Command::LookupFlag(std::string_view name) const {
  if (Flag* f = flags_.Lookup(name)) return f;
  if (Flag* f = pflags_.Lookup(name)) return f;
  for (const Command* p = parent_; p; p = p->parent_) {
    if (Flag* f = p->pflags_.Lookup(name)) return f;
  }
  return nullptr;
}

bool Command::HasAvailableFlags() const {
  if (flags_.HasAvailableFlags() || pflags_.HasAvailableFlags()) return true;
  for (const Command* p = parent_; p; p = p->parent_) {
    if (p->pflags_.HasAvailableFlags()) return true;
  }
  return false;
}

bool Command::HasAvailableLocalFlags() const { return LocalFlags().HasAvailableFlags(); }
bool Command::HasAvailableInheritedFlags() const { return InheritedFlags().HasAvailableFlags(); }
bool Command::HasAvailablePersistentFlags() const { return pflags_.HasAvailableFlags(); }
bool Command::HasLocalFlags() const { return LocalFlags().HasFlags(); }
bool Command::HasInheritedFlags() const { return InheritedFlags().HasFlags(); }
bool Command::HasPersistentFlags() const { return pflags_.HasFlags(); }

errors::Error Command::ParseFlags(const std::vector<std::string>& args) {
  if (DisableFlagParsing) return {};
  mergePersistentFlags();
  std::ostringstream warnings;
  flags_.SetOutput(&warnings);
  errors::Error err = flags_.Parse(args);
  flags_.SetOutput(nullptr);
  if (!err && !warnings.str().empty()) Print(warnings.str());
  return err;
}

errors::Error Command::MarkFlagRequired(const std::string& name) {
  return flags_.SetAnnotation(name, BashCompOneRequiredFlag, {"true"});
}

errors::Error Command::MarkPersistentFlagRequired(const std::string& name) {
  return pflags_.SetAnnotation(name, BashCompOneRequiredFlag, {"true"});
}

errors::Error Command::RegisterFlagCompletionFunc(const std::string& flagName, CompletionFunc fn) {
  Flag* f = LookupFlag(flagName);
  if (!f) return strfmt::Errorf("RegisterFlagCompletionFunc: flag '%s' does not exist", flagName);
  if (Root()->flagCompletions_.count(f)) {
    return strfmt::Errorf("RegisterFlagCompletionFunc: flag '%s' already registered", flagName);
  }
  Root()->flagCompletions_[f] = std::move(fn);
  flagCompletions_[f] = Root()->flagCompletions_[f];
  return {};
}

CompletionFunc Command::GetFlagCompletionFunc(const Flag* flag) const {
  for (const Command* c = this; c; c = c->parent_) {
    auto it = c->flagCompletions_.find(flag);
    if (it != c->flagCompletions_.end()) return it->second;
  }
  return {};
}

errors::Error Command::ValidateRequiredFlags() {
  if (DisableFlagParsing) return {};
  std::vector<std::string> missing;
  for (Flag* f : flags_.All()) {
    auto it = f->Annotations.find(BashCompOneRequiredFlag);
    if (it == f->Annotations.end() || it->second.empty()) continue;
    if (it->second[0] == "true" && !f->Changed) missing.push_back(f->Name);
  }
  if (missing.empty()) return {};
  std::string names;
  for (size_t i = 0; i < missing.size(); i++) names += (i ? "\", \"" : "") + missing[i];
  return strfmt::Errorf("required flag(s) \"%s\" not set", names);
}

namespace {
constexpr const char* kRequiredAsGroup = "cobra_annotation_required_if_others_set";
constexpr const char* kOneRequired = "cobra_annotation_one_required";
constexpr const char* kMutuallyExclusive = "cobra_annotation_mutually_exclusive";

std::string joinWords(const std::vector<std::string>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); i++) out += (i ? " " : "") + v[i];
  return out;
}
}  // namespace

static errors::Error markGroup(FlagSet& flags, const std::vector<std::string>& names, const char* annotation) {
  for (const auto& n : names) {
    if (!flags.Lookup(n)) {
      return strfmt::Errorf("Failed to find flag %q and mark it as being required in a flag group", n);
    }
  }
  for (const auto& n : names) {
    Flag* f = flags.Lookup(n);
    auto values = f->Annotations[annotation];
    values.push_back(joinWords(names));
    f->Annotations[annotation] = values;
  }
  return {};
}

errors::Error Command::MarkFlagsRequiredTogether(const std::vector<std::string>& names) {
  mergePersistentFlags();
  return markGroup(flags_, names, kRequiredAsGroup);
}

errors::Error Command::MarkFlagsOneRequired(const std::vector<std::string>& names) {
  mergePersistentFlags();
  return markGroup(flags_, names, kOneRequired);
}

errors::Error Command::MarkFlagsMutuallyExclusive(const std::vector<std::string>& names) {
  mergePersistentFlags();
  return markGroup(flags_, names, kMutuallyExclusive);
}

errors::Error Command::ValidateFlagGroups() {
  if (DisableFlagParsing) return {};
  // group text ("a b") -> flag name -> set on the command line
  using Status = std::map<std::string, std::map<std::string, bool>>;
  Status together, oneRequired, exclusive;
  auto collect = [this](Flag& f, const char* annotation, Status& status) {
    auto it = f.Annotations.find(annotation);
    if (it == f.Annotations.end()) return;
    for (const auto& group : it->second) {
      if (!status.count(group)) {
        std::vector<std::string> names;
        std::istringstream words(group);
        for (std::string w; words >> w;) names.push_back(w);
        bool all = std::all_of(names.begin(), names.end(), [this](const std::string& n) { return flags_.Lookup(n); });
        if (!all) continue;
        for (const auto& n : names) status[group][n] = false;
      }
      status[group][f.Name] = f.Changed;
    }
  };
  flags_.VisitAll([&](Flag& f) {
    collect(f, kRequiredAsGroup, together);
    collect(f, kOneRequired, oneRequired);
    collect(f, kMutuallyExclusive, exclusive);
  });
  auto bracket = [](const std::vector<std::string>& v) { return "[" + joinWords(v) + "]"; };
  for (const auto& [group, flags] : together) {
    std::vector<std::string> unset;
    for (const auto& [name, isSet] : flags) {
      if (!isSet) unset.push_back(name);
    }
    if (unset.empty() || unset.size() == flags.size()) continue;
    return strfmt::Errorf("if any flags in the group [%s] are set they must all be set; missing %s", group,
                          bracket(unset));
  }
  for (const auto& [group, flags] : oneRequired) {
    bool any = std::any_of(flags.begin(), flags.end(), [](const auto& kv) { return kv.second; });
    if (!any) return strfmt::Errorf("at least one of the flags in the group [%s] is required", group);
  }
  for (const auto& [group, flags] : exclusive) {
    std::vector<std::string> set;
    for (const auto& [name, isSet] : flags) {
      if (isSet) set.push_back(name);
    }
    if (set.size() <= 1) continue;
    return strfmt::Errorf("if any flags in the group [%s] are set none of the others can be; %s were all set", group,
                          bracket(set));
  }
  return {};
}

void Command::InitDefaultHelpFlag() {
  mergePersistentFlags();
  if (flags_.Lookup(kHelpFlagName)) return;
  std::string name = DisplayName();
  std::string usage = "help for " + (name.empty() ? std::string("this command") : name);
  // The Go framework assumes -h is free; keep working without it when it is not.
  std::string shorthand = flags_.ShorthandLookup("h") ? "" : "h";
  flags_.BoolP(kHelpFlagName, shorthand, false, usage);
  (void)flags_.SetAnnotation(kHelpFlagName, FlagSetByCobraAnnotation, {"true"});
}

void Command::InitDefaultVersionFlag() {
  if (Version.empty()) return;
  mergePersistentFlags();
  if (flags_.Lookup("version")) return;
  std::string usage = "version for " + (Name().empty() ? std::string("this command") : DisplayName());
  if (!flags_.ShorthandLookup("v")) flags_.BoolP("version", "v", false, usage);
  else flags_.Bool("version", false, usage);
  (void)flags_.SetAnnotation("version", FlagSetByCobraAnnotation, {"true"});
}

// ---- Help command -------------------------------------------------------------

namespace {
std::unique_ptr<Command> newDefaultHelpCommand(const std::string& rootDisplayName) {
  auto help = std::make_unique<Command>("help [command]");
  help->Short = "Help about any command";
  help->Long = "Help provides help for any command in the application.\nSimply type " + rootDisplayName +
               " help [path to command] for full details.";
  help->ValidArgsFunction = [](Command& c, const std::vector<std::string>& args,
                               const std::string& toComplete) -> CompletionResult {
    std::vector<std::string> out;
    auto found = c.Root()->Find(args);
    if (found.err) return {out, ShellCompDirectiveNoFileComp};
    Command* cmd = found.cmd ? found.cmd : c.Root();
    for (Command* sub : cmd->Commands()) {
      if (sub->IsAvailableCommand() || sub == cmd->HelpCommand()) {
        if (sub->Name().starts_with(toComplete)) out.push_back(sub->Name() + "\t" + sub->Short);
      }
    }
    return {out, ShellCompDirectiveNoFileComp};
  };
  help->Run = [](Command& c, const std::vector<std::string>& args) {
    auto found = c.Root()->Find(args);
    if (!found.cmd || found.err) {
      c.Printf("Unknown help topic %s\n", sharpQList(args));
      (void)c.Root()->Usage();
      return;
    }
    found.cmd->InitDefaultHelpFlag();
    found.cmd->InitDefaultVersionFlag();
    (void)found.cmd->Help();
  };
  return help;
}
}  // namespace

void Command::InitDefaultHelpCmd() {
  if (!HasSubCommands()) return;
  std::unique_ptr<Command> help;
  if (pendingHelpCommand_) {
    help = std::move(pendingHelpCommand_);
  } else if (helpCommand_) {
    help = RemoveCommand(helpCommand_);
  }
  if (!help) help = newDefaultHelpCommand(DisplayName());
  helpCommand_ = AddCommand(std::move(help));
}

void Command::SetHelpCommand(std::unique_ptr<Command> cmd) {
  if (helpCommand_) {
    RemoveCommand(helpCommand_);
  }
  pendingHelpCommand_ = std::move(cmd);
}

void Command::SetHelpCommandChild(Command* child) {
  for (const auto& c : commands_) {
    if (c.get() == child) {
      helpCommand_ = child;
      pendingHelpCommand_.reset();
      return;
    }
  }
}

// ---- Help and usage -----------------------------------------------------------

UsageFunc Command::GetUsageFunc() const {
  if (usageFunc_) return usageFunc_;
  if (parent_) return parent_->GetUsageFunc();
  return DefaultUsage;
}

std::string Command::UsageString() const { return GetUsageFunc()(*this); }

errors::Error Command::Usage() {
  OutOrStderr() << UsageString();
  return {};
}

std::string Command::HelpString() const {
  std::string out;
  const std::string& text = !Long.empty() ? Long : Short;
  if (!text.empty()) out = std::string(text::TrimRightSpace(text)) + "\n\n";
  if (Runnable() || HasSubCommands()) out += UsageString();
  return out;
}

HelpFunc Command::GetHelpFunc() const {
  if (helpFunc_) return helpFunc_;
  if (parent_) return parent_->GetHelpFunc();
  return [](Command& c, const std::vector<std::string>&) {
    c.mergePersistentFlags();
    c.OutOrStdout() << c.HelpString();
  };
}

errors::Error Command::Help() {
  GetHelpFunc()(*this, {});
  return {};
}

std::string Command::ErrPrefix() const {
  if (!errPrefix_.empty()) return errPrefix_;
  if (parent_) return parent_->ErrPrefix();
  return "Error:";
}

std::string DefaultUsage(const Command& c) {
  std::string out = "Usage:";
  if (c.Runnable()) out += "\n  " + c.UseLine();
  if (c.HasAvailableSubCommands()) out += "\n  " + c.CommandPath() + " [command]";
  if (!c.Aliases.empty()) out += "\n\nAliases:\n  " + c.NameAndAliases();
  if (c.HasExample()) out += "\n\nExamples:\n" + c.Example;
  if (c.HasAvailableSubCommands()) {
    out += "\n\nAvailable Commands:";
    for (const Command* sub : c.Commands()) {
      if (sub->IsAvailableCommand() || sub->Name() == "help") {
        out += "\n  " + Rpad(sub->Name(), sub->NamePadding()) + " " + sub->Short;
      }
    }
  }
  if (c.HasAvailableLocalFlags()) out += "\n\nFlags:\n" + std::string(text::TrimRightSpace(c.LocalFlags().FlagUsages()));
  if (c.HasAvailableInheritedFlags()) out += "\n\nGlobal Flags:\n" + std::string(text::TrimRightSpace(c.InheritedFlags().FlagUsages()));
  if (c.HasHelpSubCommands()) {
    out += "\n\nAdditional help topics:";
    for (const Command* sub : c.Commands()) {
      if (sub->IsAdditionalHelpTopicCommand()) {
        out += "\n  " + Rpad(sub->CommandPath(), sub->CommandPathPadding()) + " " + sub->Short;
      }
    }
  }
  if (c.HasAvailableSubCommands()) {
    out += "\n\nUse \"" + c.CommandPath() + " [command] --help\" for more information about a command.";
  }
  return out + "\n";
}

// ---- Streams -------------------------------------------------------------------

std::ostream& Command::OutOrStdout() const {
  for (const Command* c = this; c; c = c->parent_) {
    if (c->out_) return *c->out_;
  }
  return std::cout;
}

std::ostream& Command::OutOrStderr() const {
  for (const Command* c = this; c; c = c->parent_) {
    if (c->out_) return *c->out_;
  }
  return std::cerr;
}

std::ostream& Command::ErrOrStderr() const {
  for (const Command* c = this; c; c = c->parent_) {
    if (c->err_) return *c->err_;
  }
  return std::cerr;
}

void Command::Print(const std::string& s) const { OutOrStderr() << s << std::flush; }
void Command::Println(const std::string& s) const { OutOrStderr() << s << '\n' << std::flush; }
void Command::PrintErr(const std::string& s) const { ErrOrStderr() << s << std::flush; }
void Command::PrintErrln(const std::string& s) const { ErrOrStderr() << s << '\n' << std::flush; }

// ---- Finding the command ----------------------------------------------------------

Command* Command::findNext(const std::string& next) {
  for (const auto& cmd : commands_) {
    if (commandNameMatches(cmd->Name(), next) || cmd->HasAlias(next)) {
      cmd->calledAs_ = next;
      return cmd.get();
    }
  }
  return nullptr;
}

std::vector<std::string> Command::argsMinusFirstX(const std::vector<std::string>& args, const std::string& x) {
  if (args.empty()) return args;
  mergePersistentFlags();
  for (size_t pos = 0; pos < args.size(); pos++) {
    const std::string& s = args[pos];
    if (s == "--") break;
    bool longWithValue = s.starts_with("--") && s.find('=') == std::string::npos && !hasNoOptDefVal(s.substr(2), flags_);
    bool shortWithValue = s.starts_with("-") && s.find('=') == std::string::npos && s.size() == 2 &&
                          !shortHasNoOptDefVal(s.substr(1), flags_);
    if (longWithValue || shortWithValue) {
      pos++;
      continue;
    }
    if (!s.starts_with("-") && s == x) {
      std::vector<std::string> ret(args.begin(), args.begin() + static_cast<long>(pos));
      ret.insert(ret.end(), args.begin() + static_cast<long>(pos) + 1, args.end());
      return ret;
    }
  }
  return args;
}

std::vector<std::string> Command::SuggestionsFor(const std::string& typed) const {
  std::vector<std::string> out;
  constexpr int kMinDistance = 2;
  for (const auto& cmd : commands_) {
    if (!cmd->IsAvailableCommand()) continue;
    bool byDistance = levenshtein(typed, cmd->Name(), true) <= kMinDistance;
    bool byPrefix = text::ToLowerASCII(cmd->Name()).starts_with(text::ToLowerASCII(typed));
    if (byDistance || byPrefix) out.push_back(cmd->Name());
  }
  return out;
}

std::string Command::findSuggestions(const std::string& arg) const {
  std::string out;
  auto list = SuggestionsFor(arg);
  if (!list.empty()) {
    out = "\n\nDid you mean this?\n";
    for (const auto& s : list) out += "\t" + s + "\n";
  }
  return out;
}

Command::FindResult Command::Find(const std::vector<std::string>& args) {
  Command* c = this;
  std::vector<std::string> rest = args;
  while (true) {
    c->mergePersistentFlags();
    std::vector<std::string> words = stripFlags(rest, c->flags_);
    if (words.empty()) break;
    Command* next = c->findNext(words[0]);
    if (!next) break;
    rest = c->argsMinusFirstX(rest, words[0]);
    c = next;
  }
  FindResult r{c, rest, {}};
  if (!c->Args) {
    // Legacy rule: only the root with subcommands refuses stray words.
    c->mergePersistentFlags();
    std::vector<std::string> words = stripFlags(rest, c->flags_);
    if (c->HasSubCommands() && !c->HasParent() && !words.empty()) {
      r.err = strfmt::Errorf("unknown command %q for %q%s", words[0], c->CommandPath(), c->findSuggestions(words[0]));
    }
  }
  return r;
}

errors::Error Command::ValidateArgs(const std::vector<std::string>& args) {
  if (!Args) return ArbitraryArgs(*this, args);
  return Args(*this, args);
}

// ---- Running -------------------------------------------------------------------

errors::Error Command::execute(const std::vector<std::string>& a) {
  if (!Deprecated.empty()) Printf("Command %q is deprecated, %s\n", Name(), Deprecated);
  InitDefaultHelpFlag();
  InitDefaultVersionFlag();
  if (auto err = ParseFlags(a)) {
    for (Command* c = this; c; c = c->parent_) {
      if (c->flagErrorFunc_) return c->flagErrorFunc_(*this, err);
    }
    return err;
  }
  auto helpVal = flags_.GetBool(kHelpFlagName);
  if (!helpVal) {
    Println("\"help\" flag declared as non-bool. Please correct your code");
    return helpVal.error();
  }
  if (*helpVal) return ErrHelp();
  if (!Version.empty()) {
    auto versionVal = flags_.GetBool("version");
    if (!versionVal) {
      Println("\"version\" flag declared as non-bool. Please correct your code");
      return versionVal.error();
    }
    if (*versionVal) {
      std::string name = DisplayName();
      OutOrStdout() << (name.empty() ? "" : name + " ") << "version " << Version << "\n";
      return {};
    }
  }
  if (!Runnable()) return ErrHelp();

  std::vector<std::string> argWoFlags = DisableFlagParsing ? a : flags_.Args();
  if (auto err = ValidateArgs(argWoFlags)) return err;

  std::vector<Command*> chain;  // this command up to the root
  for (Command* p = this; p; p = p->parent_) chain.push_back(p);

  std::vector<Command*> preOrder = chain;
  if (EnableTraverseRunHooks) std::reverse(preOrder.begin(), preOrder.end());
  for (Command* p : preOrder) {
    if (p->PersistentPreRunE) {
      if (auto err = p->PersistentPreRunE(*this, argWoFlags)) return err;
      if (!EnableTraverseRunHooks) break;
    } else if (p->PersistentPreRun) {
      p->PersistentPreRun(*this, argWoFlags);
      if (!EnableTraverseRunHooks) break;
    }
  }
  if (PreRunE) {
    if (auto err = PreRunE(*this, argWoFlags)) return err;
  } else if (PreRun) {
    PreRun(*this, argWoFlags);
  }
  if (auto err = ValidateRequiredFlags()) return err;
  if (auto err = ValidateFlagGroups()) return err;
  if (RunE) {
    if (auto err = RunE(*this, argWoFlags)) return err;
  } else {
    Run(*this, argWoFlags);
  }
  if (PostRunE) {
    if (auto err = PostRunE(*this, argWoFlags)) return err;
  } else if (PostRun) {
    PostRun(*this, argWoFlags);
  }
  for (Command* p : chain) {
    if (p->PersistentPostRunE) {
      if (auto err = p->PersistentPostRunE(*this, argWoFlags)) return err;
      if (!EnableTraverseRunHooks) break;
    } else if (p->PersistentPostRun) {
      p->PersistentPostRun(*this, argWoFlags);
      if (!EnableTraverseRunHooks) break;
    }
  }
  return {};
}

errors::Error Command::Execute() { return ExecuteC().err; }

// Defined in completion.cc: adds the hidden "__complete" command when it is the
// one being invoked.
void initCompleteCmd(Command& root, const std::vector<std::string>& args);

Command::ExecuteResult Command::ExecuteC() {
  if (parent_) return Root()->ExecuteC();
  InitDefaultHelpCmd();
  std::vector<std::string> args = hasArgs_ ? args_ : readProcessArgs();
  initCompleteCmd(*this, args);
  InitDefaultCompletionCmd(args);

  FindResult found = Find(args);
  if (found.err) {
    Command* c = found.cmd ? found.cmd : this;
    if (!c->SilenceErrors) {
      c->PrintErrln(c->ErrPrefix() + " " + found.err.Message());
      c->PrintErrf("Run '%v --help' for usage.\n", c->CommandPath());
    }
    return {c, found.err};
  }
  Command* cmd = found.cmd;
  if (cmd->calledAs_.empty()) cmd->calledAs_ = cmd->Name();
  errors::Error err = cmd->execute(found.args);
  if (err) {
    if (errors::Is(err, ErrHelp())) {
      cmd->GetHelpFunc()(*cmd, args);
      return {cmd, {}};
    }
    if (!cmd->SilenceErrors && !SilenceErrors) PrintErrln(cmd->ErrPrefix() + " " + err.Message());
    if (!cmd->SilenceUsage && !SilenceUsage) Println(cmd->UsageString());
  }
  return {cmd, err};
}

}  // namespace cli
