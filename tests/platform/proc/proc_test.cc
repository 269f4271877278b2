#include "platform/proc/proc.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

TEST(ProcRun, CapturesOutputErrorAndExitStatus) {
  auto r = proc::Run({.path = "sh", .args = {"-c", "echo out; echo err >&2; exit 3"}});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->exitCode, 3);
  EXPECT_FALSE(r->Success());
  EXPECT_EQ(r->StatusText(), "exit status 3");
}

TEST(ProcRun, FeedsStdinAndPassesArgumentsVerbatim) {
  // A large input exercises the interleaving of writing stdin and reading stdout.
  std::string big(1 << 20, 'x');
  auto r = proc::Run({.path = "cat", .stdinData = big});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out.size(), big.size());

  auto a = proc::Run({.path = "printf", .args = {"[%s]", "a b", "$HOME", "'q'"}});
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->out, "[a b][$HOME]['q']");
}

TEST(ProcRun, ProgramThatIgnoresItsInputDoesNotHurtUs) {
  std::string big(4 << 20, 'y');
  auto r = proc::Run({.path = "true", .stdinData = big});
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->Success());
}

TEST(ProcRun, EnvironmentOnTopOfOursOrClean) {
  setenv("KR_PROC_TEST_BASE", "base", 1);
  auto r = proc::Run({.path = "sh", .args = {"-c", "echo $KR_PROC_TEST_BASE-$EXTRA"}, .env = {"EXTRA=1", "EXTRA=2"}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out, "base-2\n");

  auto c = proc::Run({.path = "/bin/sh", .args = {"-c", "echo [$KR_PROC_TEST_BASE]"}, .env = {"PATH=/bin"}, .clearEnv = true});
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->out, "[]\n");
}

TEST(ProcRun, WorkingDirectory) {
  auto r = proc::Run({.path = "pwd", .dir = "/tmp"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out, "/tmp\n");
  auto bad = proc::Run({.path = "pwd", .dir = "/no/such/dir"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "chdir /no/such/dir: no such file or directory");
}

TEST(ProcRun, MissingProgramAndSignals) {
  auto r = proc::Run({.path = "kr-no-such-program-xyz"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "exec: \"kr-no-such-program-xyz\": executable file not found in $PATH");

  auto k = proc::Run({.path = "sh", .args = {"-c", "kill -9 $$"}});
  ASSERT_TRUE(k.ok());
  EXPECT_EQ(k->signal, 9);
  EXPECT_EQ(k->StatusText(), "signal: killed");
}

TEST(ProcRun, DiscardedStreams) {
  auto r = proc::Run({.path = "sh", .args = {"-c", "echo out; echo err >&2"},
                      .stdoutMode = proc::Stream::Discard, .stderrMode = proc::Stream::Discard});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out, "");
  EXPECT_EQ(r->err, "");
}

}  // namespace

namespace {

// A time limit or output cap ends the program and what it started; the wait
// ends when the program does, even while a child keeps its output open.
TEST(ProcRun, LimitsEndTheProgramAndItsChildren) {
  struct Case {
    const char* name;
    proc::Command cmd;
    bool timedOut, tooLarge;
    std::string out;
  } cases[] = {
      {"timeout", {.path = "sh", .args = {"-c", "sleep 30 & sleep 30"}, .timeout = std::chrono::milliseconds(300)},
       true, false, ""},
      {"output cap", {.path = "yes", .maxOutputBytes = 1000}, false, true, ""},
      {"child keeps the pipe", {.path = "sh", .args = {"-c", "(sleep 30 &); echo done"}}, false, false, "done\n"},
  };
  for (auto& c : cases) {
    auto start = std::chrono::steady_clock::now();
    auto r = proc::Run(c.cmd);
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.name;
    EXPECT_EQ(r->timedOut, c.timedOut) << c.name;
    EXPECT_EQ(r->outputTooLarge, c.tooLarge) << c.name;
    if (c.tooLarge) EXPECT_EQ(r->out.size(), 1000u);
    else EXPECT_EQ(r->out, c.out) << c.name;
  }
}

TEST(LookPath, NeverFindsProgramsThroughRelativeEntries) {
  auto dir = std::filesystem::temp_directory_path() / ("kr-lookpath-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "kr-only-here") << "#!/bin/sh\necho ran\n";
  std::filesystem::permissions(dir / "kr-only-here", std::filesystem::perms::owner_all);
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  const char* old = std::getenv("PATH");
  std::string saved = old ? old : "";
  for (std::string path : {saved + ":", ":" + saved, saved + ":.", ".:" + saved}) {
    setenv("PATH", path.c_str(), 1);
    auto r = proc::LookPath("kr-only-here");
    ASSERT_FALSE(r.ok()) << path << " found " << *r;
    EXPECT_EQ(r.error().Message(), "exec: \"kr-only-here\": cannot run executable found relative to current directory")
        << path;
    auto sh = proc::LookPath("sh");
    ASSERT_TRUE(sh.ok()) << path;
    EXPECT_EQ(sh->front(), '/') << path;
  }
  setenv("PATH", saved.c_str(), 1);
  std::filesystem::current_path(cwd);
  std::filesystem::remove_all(dir);
}

}  // namespace
