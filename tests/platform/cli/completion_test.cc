// Shell completion: the "__complete" protocol of the fake tool, and the generated
// scripts loaded into real bash, zsh and fish.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/cli/command.h"
#include "tests/support/run_binary.h"

namespace {

namespace fs = std::filesystem;

// The full path of a program found on PATH, or "".
std::string which(const std::string& name) {
  std::stringstream path(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  std::string dir;
  // PATH, or /usr/bin:/bin when it is unset, is searched in order, and the first executable entry
  // wins; empty entries are skipped rather than read as the current folder.
  while (std::getline(path, dir, ':')) {
    fs::path p = fs::path(dir) / name;
    if (!dir.empty() && access(p.c_str(), X_OK) == 0) return p.string();
  }
  // An empty result means not found; shell() passes it on unchecked, so each shell test calls
  // haveProgram first.
  return "";
}

bool haveProgram(const std::string& name) { return !which(name).empty(); }

// A folder with "tool" (the fake program) on PATH.
class ShellCompletion : public ::testing::Test {
 protected:
  // Each test gets its own folder, named by process id and test name, so tests do not share files;
  // a leftover folder of that name is removed first.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("cli-completion-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "bin");
    // The link is named tool because the generated scripts call the program by that name.
    fs::create_symlink(FAKE_TOOL, dir_ / "bin" / "tool");
    // bin goes in front of the inherited PATH so this tool is found before any other program of
    // that name.
    opts_.env["PATH"] = (dir_ / "bin").string() + ":" + std::getenv("PATH");
    // HOME and the XDG folders point inside the test folder, so whatever a shell reads or writes
    // there stays with this test.
    opts_.env["HOME"] = dir_.string();
    opts_.env["BASH_COMP_DEBUG_FILE"] = std::nullopt;
    opts_.env["XDG_CONFIG_HOME"] = (dir_ / "config").string();
    opts_.env["XDG_DATA_HOME"] = (dir_ / "data").string();
    // The zsh test sources ./_tool relative to this folder, and the bash test looks here for a
    // file that a command run during completion would create.
    opts_.cwd = dir_.string();
  }
  void TearDown() override {
    // The error_code overload keeps a failed cleanup from throwing.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  testsupport::RunResult tool(const std::vector<std::string>& args) {
    return testsupport::Run((dir_ / "bin" / "tool").string(), args, opts_);
  }
  // The shell is found on this process's PATH; the script it runs sees opts_'s PATH, with bin
  // first.
  testsupport::RunResult shell(const std::string& sh, const std::string& script) {
    return testsupport::Run(which(sh), {"-c", script}, opts_);
  }

  fs::path dir_;
  testsupport::RunOptions opts_;
};

TEST_F(ShellCompletion, ProtocolCandidatesAndDirectives) {
  struct Case {
    std::vector<std::string> words;
    std::string out;
  };
  // Each reply is a list of candidate lines, with a tab and description where one is given, then
  // ':' and the directive. 4 comes with the format completer's NoFileComp; 0 lets the shell fall
  // back to file names. '--format=y' still yields all three values because the completer ignores
  // the prefix. 'completion' and 'help' appear even though the tool defines neither.
  std::vector<Case> cases = {
      {{"__complete", "b"}, "bake\tBake a thing\nbuild\tBuild a thing\n:4\n"},
      {{"__completeNoDesc", ""}, "bake\nbuild\ncompletion\ngroup\nhelp\n:4\n"},  // hidden "secret" is left out
      {{"__complete", "build", "--c"}, "--cpus\tnumber of CPUs\n:4\n"},
      {{"__complete", "build", "-"},
       "--cpus\tnumber of CPUs\n--format\toutput format\n--help\thelp for build\n-h\thelp for build\n"
       "--output\toutput dir\n-o\toutput dir\n--log-level\tlog level\n--verbose\tverbose\n-v\tverbose\n:4\n"},
      {{"__complete", "build", "--cpus", "3", "--c"}, ":4\n"},  // already given
      {{"__complete", "build", "--format", ""}, "json\tJSON output\nyaml\tYAML output\ntable\n:4\n"},
      {{"__complete", "build", "--format=y"}, "json\tJSON output\nyaml\tYAML output\ntable\n:4\n"},
      {{"__complete", "build", "--output", ""}, ":0\n"},  // no completer: file names
      {{"__complete", "bake", ""}, "cake\nbread\npie\n:4\n"},
      {{"__complete", "bake", "x", ""}, ":0\n"},
      {{"__complete", "group", ""}, "list\tList things\n:4\n"},
      {{"__complete", "help", "gr"}, "group\tGroup of commands\n:4\n"},
      {{"__complete", "build", "--help", ""}, ":4\n"},
      {{"__complete", "completion", ""},
       "bash\tGenerate the autocompletion script for bash\nfish\tGenerate the autocompletion script for fish\n"
       "powershell\tGenerate the autocompletion script for powershell\nzsh\tGenerate the autocompletion script for zsh\n:4\n"},
      {{"__complete", "build", "--", "-"}, ":0\n"},  // after "--" no flag names
  };
  // Exit 0 is expected for every case, empty replies included.
  for (const auto& c : cases) {
    auto r = tool(c.words);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, c.out) << ::testing::PrintToString(c.words);
  }
  // An unknown command still answers on stdout with directive 0; the error goes to stderr, and the
  // exit code is not checked.
  auto r = tool({"__complete", "nope", ""});
  EXPECT_EQ(r.out, ":0\n");
  EXPECT_NE(r.err.find("Error: unable to find a command for arguments: [nope]"), std::string::npos) << r.err;
}

// Simulates what bash hands a completion function for a command line (words
// split at blanks and at "=", as readline does), calls it and prints COMPREPLY.
const char* kBashDriver = R"SH(
comp() {
  COMP_LINE=$1
  COMP_POINT=${#COMP_LINE}
  COMP_TYPE=${2:-9}
  local split=${1//=/ = }
  read -ra COMP_WORDS <<< "$split"
  if [[ $1 == *" " ]]; then COMP_WORDS+=(""); fi
  COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))
  COMPREPLY=()
  __start_tool
  local IFS='|'
  echo "[$1] ${COMPREPLY[*]}"
}
comp "tool b"
comp "tool bu"
comp "tool b" 63
comp "tool se"
comp "tool group l"
comp "tool build --f"
comp "tool build --c"
comp "tool build -"
comp "tool build --format "
comp "tool build --format=j"
comp "tool bake p"
comp "tool help gr"
)SH";

// There is one line per comp call, with candidates joined by '|' because the driver sets IFS
// before expanding COMPREPLY[*]. The COMP_TYPE 63 call gets padded descriptions, while the default
// 9 gets bare words. '--format=j' yields only json although the program sends all three values, so
// the script filters by prefix.
const char* kBashExpected =
    "[tool b] bake|build\n"
    "[tool bu] build\n"
    "[tool b] bake   (Bake a thing)|build  (Build a thing)\n"
    "[tool se] \n"
    "[tool group l] list\n"
    "[tool build --f] --format\n"
    "[tool build --c] --cpus\n"
    "[tool build -] --cpus|--format|--help|-h|--output|-o|--log-level|--verbose|-v\n"
    "[tool build --format ] json|yaml|table\n"
    "[tool build --format=j] json\n"
    "[tool bake p] pie\n"
    "[tool help gr] group\n";

TEST_F(ShellCompletion, BashScriptWithAndWithoutBashCompletion) {
  if (!haveProgram("bash")) GTEST_SKIP() << "bash is not installed";
  // Plain bash (the script's own word splitting).
  auto r = shell("bash", std::string("source <(tool completion bash)\ncomplete -p tool\n") + kBashDriver);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // complete -p first prints the registration, which binds __start_tool with -F.
  EXPECT_EQ(r.out, std::string("complete -F __start_tool tool\n") + kBashExpected);

  // With the bash-completion package loaded, as on a user's machine.
  const char* bc = "/usr/share/bash-completion/bash_completion";
  if (!fs::exists(bc)) GTEST_SKIP() << "bash-completion is not installed";
  // The package is sourced before the script; the output must match plain bash, minus the complete
  // -p line.
  r = shell("bash", std::string("source ") + bc + "\nsource <(tool completion bash)\n" + kBashDriver);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, kBashExpected);

  // Without descriptions the program is asked with __completeNoDesc.
  r = shell("bash", std::string("source <(tool completion bash --no-descriptions)\n") + kBashDriver);
  // With --no-descriptions even the third call, with COMP_TYPE 63, gets bare words.
  EXPECT_NE(r.out.find("[tool b] bake|build\n[tool bu] build\n[tool b] bake|build\n"), std::string::npos) << r.out;
}

TEST_F(ShellCompletion, BashScriptSurvivesHostileCandidates) {
  if (!haveProgram("bash")) GTEST_SKIP() << "bash is not installed";
  // A word typed by the user that looks like shell code is passed as data.
  auto r = shell("bash", std::string("source <(tool completion bash)\n") + kBashDriver +
                             "comp 'tool bake $(touch pwned)'\n");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // The working folder is the test folder, so a touch run during completion would leave pwned
  // here; its absence shows the word reached the program as text.
  EXPECT_FALSE(fs::exists(dir_ / "pwned"));
}

// The script in an interactive bash, keys typed through a terminal: what a user sees.
TEST_F(ShellCompletion, BashInteractiveTerminal) {
  if (!haveProgram("bash") || !haveProgram("tmux")) GTEST_SKIP() << "needs bash and tmux";
  // tmux runs an interactive bash on a private server named after the driver's pid, and env -i
  // passes only the listed variables. wait_for polls the pane up to 100 times, 0.05 s apart, and
  // prints 'ok:' or 'missing:' with the screen. Typing X after Tab shows what was inserted,
  // including the trailing space; C-e C-u clears the line between steps.
  const char* driver = R"SH(
S=kr-cli-test-$$
T="tmux -L $S -f /dev/null"
$T new-session -d -x 150 -y 30 "env -i HOME=$HOME HISTFILE=/dev/null TERM=xterm PS1='$ ' PATH=$PATH bash --norc --noprofile -i"
trap '$T kill-server 2>/dev/null' EXIT
wait_for() {
  for _ in $(seq 100); do
    if $T capture-pane -p | grep -qF -- "$1"; then echo "ok: $1"; return 0; fi
    sleep 0.05
  done
  echo "missing: $1"; $T capture-pane -p | grep -v '^$'; return 1
}
$T send-keys 'source <(tool completion bash); clear; echo READY' Enter
wait_for READY >/dev/null
$T send-keys -l -- 'tool bu'; $T send-keys Tab; $T send-keys -l X
wait_for '$ tool build X'
$T send-keys C-e C-u
$T send-keys -l -- 'tool build --form'; $T send-keys Tab; $T send-keys -l X
wait_for '$ tool build --format X'
$T send-keys C-e C-u
$T send-keys -l -- 'tool build --format=ya'; $T send-keys Tab; $T send-keys -l X
wait_for '$ tool build --format=yaml X'
$T send-keys C-e C-u
$T send-keys -l -- 'tool b'; $T send-keys Tab Tab
wait_for 'bake   (Bake a thing)'
)SH";
  // Only the ok lines reach stdout; READY's wait_for output is discarded.
  auto r = shell("bash", driver);
  EXPECT_EQ(r.out,
            "ok: $ tool build X\nok: $ tool build --format X\nok: $ tool build --format=yaml X\n"
            "ok: bake   (Bake a thing)\n")
      << r.err;
}

TEST_F(ShellCompletion, FishScript) {
  if (!haveProgram("fish")) GTEST_SKIP() << "fish is not installed";
  // complete -C prints fish's candidates, with name and description split by a tab. For
  // '--format=' each candidate keeps the flag text in front, and they come as json, table, yaml
  // rather than in the program's order.
  auto r = shell("fish", "tool completion fish | source\n"
                         "complete -C 'tool bu'\n"
                         "echo ---\n"
                         "complete -C 'tool build --f'\n"
                         "echo ---\n"
                         "complete -C 'tool build --format='\n"
                         "echo ---\n"
                         "complete -C 'tool group '\n");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out,
            "build\tBuild a thing\n---\n--format\toutput format\n---\n"
            "--format=json\tJSON output\n--format=table\n--format=yaml\tYAML output\n---\n"
            "list\tList things\n");
  // Syntax of every script fish can read.
  auto script = tool({"completion", "fish"});
  // fish -n checks a file's syntax without running it.
  std::ofstream(dir_ / "tool.fish") << script.out;
  EXPECT_EQ(testsupport::Run(which("fish"), {"-n", (dir_ / "tool.fish").string()}, opts_).exitCode, 0);
}

TEST_F(ShellCompletion, ZshScript) {
  if (!haveProgram("zsh")) GTEST_SKIP() << "zsh is not installed";
  auto script = tool({"completion", "zsh"});
  // Everything below uses the script.
  ASSERT_EQ(script.exitCode, 0);
  std::ofstream(dir_ / "_tool") << script.out;
  auto r = testsupport::Run(which("zsh"), {"-n", (dir_ / "_tool").string()}, opts_);
  EXPECT_EQ(r.exitCode, 0) << r.err;

  // Drive the completion function with zsh's own word list; the completion
  // system's builtins are replaced by stand-ins that print what they were given.
  r = shell("zsh",
            "compdef() { :; }\n"
            "_describe() { [[ $1 == -V ]] && shift; local -a arr; arr=(\"${(@P)2}\"); shift 2;"
            " print -r -- \"${(j:|:)arr} ${*}\"; }\n"
            "_files() { print -r -- \"FILES $*\"; }\n"
            "source ./_tool\n"
            "words=(tool bu); CURRENT=2; _tool\n"
            "words=(tool build --format ''); CURRENT=4; _tool\n"
            "words=(tool build --format=y); CURRENT=3; _tool\n"
            "words=(tool build --output ''); CURRENT=4; _tool\n"
            "words=(tool 'gr'); CURRENT=2; _tool || print none\n");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // Each call sets words and CURRENT, the 1-based index of the word being completed. _describe as
  // defined above prints its array joined by '|' and then its remaining arguments. So '-P
  // --format=' shows the flag text passed as prefix for '--format=y'. --output has no completer
  // and reaches _files. 'none' never prints, so 'gr' returns success.
  EXPECT_EQ(r.out,
            "build:Build a thing \n"
            "json:JSON output|yaml:YAML output|table \n"
            "json:JSON output|yaml:YAML output|table -P --format=\n"
            "FILES \n"
            "group:Group of commands \n");
}

// The script in an interactive zsh with the completion system loaded.
TEST_F(ShellCompletion, ZshInteractiveTerminal) {
  if (!haveProgram("zsh") || !haveProgram("tmux")) GTEST_SKIP() << "needs zsh and tmux";
  // compinit -u skips the insecure-folder check, '%%' gives a literal '%' prompt, and wait_for
  // allows 200 polls.
  const char* driver = R"SH(
S=kr-cli-test-$$
T="tmux -L $S -f /dev/null"
$T new-session -d -x 150 -y 30 "env -i HOME=$HOME HISTFILE=/dev/null TERM=xterm PATH=$PATH zsh -f"
trap '$T kill-server 2>/dev/null' EXIT
wait_for() {
  for _ in $(seq 200); do
    if $T capture-pane -p | grep -qF -- "$1"; then echo "ok: $1"; return 0; fi
    sleep 0.05
  done
  echo "missing: $1"; $T capture-pane -p | grep -v '^$'; return 1
}
$T send-keys 'autoload -U compinit; compinit -u; source <(tool completion zsh); PS1="%% "; clear; echo READY' Enter
wait_for READY >/dev/null
$T send-keys -l -- 'tool bu'; $T send-keys Tab; $T send-keys -l X
wait_for '% tool build X'
$T send-keys C-e C-u
$T send-keys -l -- 'tool build --format=ya'; $T send-keys Tab; $T send-keys -l X
wait_for '% tool build --format=yaml X'
$T send-keys C-e C-u
$T send-keys -l -- 'tool '; $T send-keys Tab
wait_for 'group       -- Group of commands'
)SH";
  auto r = shell("bash", driver);
  EXPECT_EQ(r.out, "ok: % tool build X\nok: % tool build --format=yaml X\nok: group       -- Group of commands\n")
      << r.err;
}

TEST_F(ShellCompletion, PowerShellScriptIsGenerated) {
  auto r = tool({"completion", "powershell"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.out.find("Register-ArgumentCompleter -CommandName 'tool'"), std::string::npos);
  EXPECT_NE(r.out.find("& $Program __complete @Arguments $Last"), std::string::npos);
  // The generated text is checked before this skip.
  if (!haveProgram("pwsh")) GTEST_SKIP() << "pwsh is not installed; only generation is checked";
}

TEST(CompletionInProcess, FlagCompletionFunctionsAndRequiredFlags) {
  auto root = std::make_unique<cli::Command>("app");
  auto run = std::make_unique<cli::Command>("run");
  run->Run = [](cli::Command&, const std::vector<std::string>&) {};
  run->Flags().String("mode", "", "mode");
  run->Flags().String("name", "", "name");
  cli::Command* r = root->AddCommand(std::move(run));
  ASSERT_FALSE(r->MarkFlagRequired("name"));
  ASSERT_FALSE(r->RegisterFlagCompletionFunc(
      "mode", [](cli::Command&, const std::vector<std::string>&, const std::string& prefix) -> cli::CompletionResult {
        // Returns 'fast-' plus the typed prefix and asks for no trailing space.
        return {{"fast-" + prefix}, cli::ShellCompDirectiveNoSpace};
      }));
  EXPECT_EQ(r->RegisterFlagCompletionFunc("nope", {}).Message(),
            "RegisterFlagCompletionFunc: flag 'nope' does not exist");
  // 'x' after --mode gives 'fast-x', which does not start with 'x', so completer results are
  // returned unfiltered, directive included.
  auto [comps, d] = cli::GetCompletions(*root, {"run", "--mode", "x"});
  EXPECT_EQ(comps, (std::vector<std::string>{"fast-x"}));
  EXPECT_EQ(d, cli::ShellCompDirectiveNoSpace);
  // Required flags are offered first, even without a "-".
  std::tie(comps, d) = cli::GetCompletions(*root, {"run", "-"});
  // Neither --mode nor --help is offered, only the required --name with its usage.
  EXPECT_EQ(comps, (std::vector<std::string>{"--name\tname"}));
  std::tie(comps, d) = cli::GetCompletions(*root, {"run", ""});
  EXPECT_EQ(comps, (std::vector<std::string>{"--name\tname"}));
}

}  // namespace
