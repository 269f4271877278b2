// The engine client against a real engine: the docker daemon's embedded one.
#include "platform/buildkit/client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/buildkit/progress.h"
#include "tests/servers/dockerd/dockerd_fixture.h"

namespace buildkit {
namespace {

namespace fs = std::filesystem;

class EngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    daemon_ = dockertest::Daemon::Start().release();
    registry_ = registrytest::Registry::Start().release();
    if (daemon_ && registry_) base_ = dockertest::PushLinuxImage(*registry_, "base-ubuntu", "base/ubuntu:v1");
  }
  static void TearDownTestSuite() {
    delete daemon_;
    delete registry_;
  }
  void SetUp() override {
    ASSERT_TRUE(daemon_) << dockertest::LastError();
    ASSERT_TRUE(registry_) << registrytest::LastError();
    ASSERT_FALSE(base_.empty()) << dockertest::LastError();

  }

  Address address() const { return Address{Address::Kind::kDockerDaemon, daemon_->Socket()}; }

  // Solves the state and exports it as a tar; the entries, or an error.
  Result<std::map<std::string, dockertest::TarEntry>> solveToTar(const State& st, SolveOptions opts = {}) {
    auto def = st.Marshal();
    if (!def) return def.error();
    auto c = NewClient(address());
    if (!c) return c.error();
    std::string tarPath = work_.str() + "/out.tar";
    std::ofstream out(tarPath, std::ios::binary | std::ios::trunc);
    opts.exports.push_back({.type = "tar", .attrs = {{"dest", tarPath}}, .output = [&](std::string_view b) {
                              out.write(b.data(), static_cast<std::streamsize>(b.size()));
                              return out ? errors::Error{} : errors::New("write failed");
                            }});
    auto res = (*c)->Solve(*def, opts);
    out.close();
    if (!res) return res.error();
    std::string err;
    auto entries = dockertest::ReadTar(tarPath, &err);
    if (!err.empty()) return errors::New(err);
    return entries;
  }

  static dockertest::Daemon* daemon_;
  static registrytest::Registry* registry_;
  static std::string base_;
  testsupport::TempDir work_;
};

dockertest::Daemon* EngineTest::daemon_ = nullptr;
registrytest::Registry* EngineTest::registry_ = nullptr;
std::string EngineTest::base_;

TEST_F(EngineTest, EveryOperationShowsInTheExportedFileSystem) {
  // A local folder with files the view must hide.
  std::string local = work_.str() + "/ctx";
  fs::create_directories(local + "/files/sub");
  fs::create_directories(local + "/mount");
  std::ofstream(local + "/keep.txt") << "kept\n";
  std::ofstream(local + "/disk.vmdk") << "no\n";
  std::ofstream(local + "/image.tar") << "no\n";
  std::ofstream(local + "/files/x") << "no\n";
  std::ofstream(local + "/mount/y") << "no\n";
  auto view = NewFS(local);
  ASSERT_TRUE(view);
  SolveOptions opts;
  opts.localMounts["ctx"] = FilterFS(*view, {}, {"*.vmdk", "*.tar", "files/*", "mount/*"});

  std::vector<StatusEvent> events;
  std::mutex mu;
  opts.status = [&](const StatusEvent& ev) {
    std::lock_guard<std::mutex> l(mu);
    events.push_back(ev);
  };

  auto st = State::Image(base_)
                .Mkdir("/opt/kr", 0750, true)
                .Mkfile("/opt/kr/tool.sh", 0755, "#!/bin/sh\necho tool\n", Owner{})
                .Rm("/swapfile")
                .Rm("/not/there", true)
                .Run("sh -c 'echo \"ran as $(id -u)\" > /opt/kr/ran.txt'")
                .Copy(State::Local("ctx"), "/", "/ctx", {.dirContentsOnly = true, .createDestPath = true});
  auto tar = solveToTar(st, opts);
  ASSERT_TRUE(tar) << tar.error().Message();
  auto& t = *tar;
  ASSERT_TRUE(t.count("opt/kr"));
  EXPECT_EQ(t["opt/kr"].type, tar::EntryType::kDirectory);
  EXPECT_EQ(t["opt/kr"].perm, 0750u);
  EXPECT_EQ(t["opt/kr/tool.sh"].data, "#!/bin/sh\necho tool\n");
  EXPECT_EQ(t["opt/kr/tool.sh"].perm, 0755u);
  EXPECT_EQ(t["opt/kr/ran.txt"].data, "ran as 0\n");
  EXPECT_FALSE(t.count("swapfile"));
  EXPECT_EQ(t["etc/hostname"].data, "builder\n");  // the base is there
  EXPECT_EQ(t["ctx/keep.txt"].data, "kept\n");
  EXPECT_TRUE(t.count("ctx/files")) << "the folder itself passes files/*";
  for (const char* hidden : {"ctx/disk.vmdk", "ctx/image.tar", "ctx/files/x", "ctx/files/sub", "ctx/mount/y"}) {
    EXPECT_FALSE(t.count(hidden)) << hidden;
  }
  // Progress arrived, naming the steps.
  bool sawExec = false;
  for (const auto& ev : events) {
    for (const auto& v : ev.vertexes) sawExec |= v.name.find("echo \"ran as") != std::string::npos;
  }
  EXPECT_TRUE(sawExec);
}

TEST_F(EngineTest, MergeByCopiesEqualsLaterInputsWinning) {
  auto lower = State::Image(base_)
                   .Mkfile("/etc/shared.conf", 0644, "lower\n")
                   .Mkfile("/etc/only-lower.conf", 0600, "lower only\n")
                   .Mkdir("/srv/a", 0755, true)
                   .Mkfile("/srv/a/lower.txt", 0644, "l\n");
  auto upper = State()
                   .Mkdir("/etc", 0755)
                   .Mkfile("/etc/shared.conf", 0640, "upper\n")
                   .Mkdir("/srv/a", 0700, true)
                   .Mkfile("/srv/a/upper.txt", 0644, "u\n")
                   .Mkdir("/new", 0755);
  auto lowerTar = solveToTar(lower);
  ASSERT_TRUE(lowerTar) << lowerTar.error().Message();
  auto upperTar = solveToTar(upper);
  ASSERT_TRUE(upperTar) << upperTar.error().Message();
  auto merged = solveToTar(State::Merge({lower, upper}));
  ASSERT_TRUE(merged) << merged.error().Message();

  // The expected result: every path of either, the upper one's entry where
  // both have it (for a folder held by both: its contents joined, its own
  // permissions from the upper one).
  auto expected = *lowerTar;
  for (const auto& [name, e] : *upperTar) expected[name] = e;
  ASSERT_EQ(merged->size(), expected.size());
  for (const auto& [name, e] : expected) {
    ASSERT_TRUE(merged->count(name)) << name;
    const auto& m = merged->at(name);
    EXPECT_EQ(m.type, e.type) << name;
    EXPECT_EQ(m.data, e.data) << name;
    EXPECT_EQ(m.linkname, e.linkname) << name;
    EXPECT_EQ(m.perm, e.perm) << name;
  }
  EXPECT_EQ(merged->at("etc/shared.conf").data, "upper\n");
  EXPECT_EQ(merged->at("etc/only-lower.conf").data, "lower only\n");
  EXPECT_TRUE(merged->count("srv/a/lower.txt") && merged->count("srv/a/upper.txt"));
  EXPECT_EQ(merged->at("srv/a").perm, 0700u);
}

TEST_F(EngineTest, FailingCommandNamesTheStepAndItsOutput) {
  auto st = State::Image(base_).Run("sh -c 'echo preparing; echo broken config >&2; exit 3'");
  auto tar = solveToTar(st);
  ASSERT_FALSE(tar);
  const auto& msg = tar.error().Message();
  EXPECT_NE(msg.find("exit code: 3"), std::string::npos) << msg;
  EXPECT_NE(msg.find("step \"sh -c echo preparing; echo broken config >&2; exit 3\" failed"), std::string::npos) << msg;
  EXPECT_NE(msg.find("broken config"), std::string::npos) << msg;
}

TEST_F(EngineTest, DroppedSessionFailsTheSolve) {
  // The session goes away while a command runs; the export needs it afterwards.
  auto st = State::Image(base_).Run("sleep 2");
  SolveOptions opts;
  opts.onSession = [](Session& s) {
    std::thread([&s] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      s.Close();
    }).detach();
  };
  auto tar = solveToTar(st, opts);
  ASSERT_FALSE(tar);
  EXPECT_NE(tar.error().Message().find("session"), std::string::npos) << tar.error().Message();
}

TEST_F(EngineTest, UnknownLocalNameIsRefused) {
  auto tar = solveToTar(State::Image(base_).Copy(State::Local("nowhere"), "/", "/x"));
  ASSERT_FALSE(tar);
  EXPECT_NE(tar.error().Message().find("no access allowed to dir \"nowhere\""), std::string::npos)
      << tar.error().Message();
}

TEST(PlainPrinter, PrefixesStepsAndEndsThem) {
  std::string out;
  PlainPrinter p([&](std::string_view l) { out += l; }, "Baking out.tar layer");
  auto t0 = std::chrono::system_clock::now();
  StatusEvent ev;
  ev.vertexes.push_back({.digest = "d1", .name = "mkdir /opt", .started = true, .startedAt = t0, .completedAt = {}, .error = ""});
  ev.vertexes.push_back({.digest = "d2", .name = "[1/2] sh -c x", .cached = true, .error = ""});
  ev.logs.push_back({.vertex = "d1", .data = "line one\npart"});
  p.Update(ev);
  StatusEvent done;
  done.vertexes.push_back({.digest = "d1", .name = "mkdir /opt", .started = true, .completed = true,
                           .startedAt = t0, .completedAt = t0 + std::chrono::milliseconds(1500), .error = ""});
  p.Update(done);
  p.Finish();
  EXPECT_NE(out.find("#1 [Baking out.tar layer] mkdir /opt\n"), std::string::npos) << out;
  EXPECT_NE(out.find("#2 [Baking out.tar layer 1/2] sh -c x\n#2 CACHED\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" line one\n"), std::string::npos) << out;
  EXPECT_NE(out.find("#1 DONE 1.5s\n"), std::string::npos) << out;
  EXPECT_NE(out.find("#1 part\n"), std::string::npos) << out;
}

TEST(Address, ParseAndDefaultChain) {
  auto a = ParseAddress("docker-daemon://unix:///var/run/docker.sock");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->kind, Address::Kind::kDockerDaemon);
  EXPECT_EQ(a->socketPath, "/var/run/docker.sock");
  EXPECT_EQ(a->String(), "docker-daemon://unix:///var/run/docker.sock");
  auto b = ParseAddress("unix:///run/buildkit/buildkitd.sock");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->kind, Address::Kind::kStandalone);
  for (const char* bad : {"tcp://127.0.0.1:1234", "unix://", "docker-daemon:///x", "/plain/path"}) {
    EXPECT_FALSE(ParseAddress(bad)) << bad;
  }

  testsupport::TempDir dir;
  unsetenv("BUILDKIT_HOST");
  setenv("DOCKER_HOST", ("unix://" + dir.str() + "/none.sock").c_str(), 1);
  auto c = NewClient();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(),
            "no build engine reachable: BUILDKIT_HOST is not set, /run/buildkit/buildkitd.sock does not exist, "
            "and the docker daemon at unix://" + dir.str() + "/none.sock (DOCKER_HOST) cannot be reached: dial unix " +
                dir.str() + "/none.sock: connect: no such file or directory");

  setenv("BUILDKIT_HOST", ("unix://" + dir.str() + "/engine.sock").c_str(), 1);
  c = NewClient();
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().Message().find("(BUILDKIT_HOST)"), std::string::npos) << c.error().Message();
  setenv("BUILDKIT_HOST", "tcp://x:1", 1);
  EXPECT_NE(NewClient().error().Message().find("invalid BUILDKIT_HOST"), std::string::npos);
  unsetenv("BUILDKIT_HOST");
  unsetenv("DOCKER_HOST");
}

TEST(FSView, PatternsMatchPathsAndTheirParents) {
  EXPECT_TRUE(PathMatches("*.tar", "a.tar"));
  EXPECT_FALSE(PathMatches("*.tar", "d/a.tar"));
  EXPECT_TRUE(PathMatches("files/*", "files/x"));
  EXPECT_TRUE(PathMatches("files/*", "files/x/deep"));
  EXPECT_FALSE(PathMatches("files/*", "files"));
  EXPECT_TRUE(PathMatches("tmp-dir-metadata", "tmp-dir-metadata/a/b"));
  EXPECT_TRUE(PathMatches("./dir/", "dir"));

  testsupport::TempDir d;
  fs::create_directories(d.str() + "/b/c");
  fs::create_directories(d.str() + "/a");
  std::ofstream(d.str() + "/b/c/f") << "x";
  std::ofstream(d.str() + "/b/g") << "y";
  std::ofstream(d.str() + "/a/h") << "z";
  fs::create_symlink("b/g", d.str() + "/link");
  auto all = WalkFS(*NewFS(d.str()));
  ASSERT_TRUE(all);
  std::vector<std::string> paths;
  for (const auto& e : *all) paths.push_back(e.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"a", "a/h", "b", "b/c", "b/c/f", "b/g", "link"}));
  EXPECT_EQ(all->at(0).goMode, (1u << 31) | 0755u);
  EXPECT_EQ(all->back().goMode & (1u << 27), 1u << 27);
  EXPECT_EQ(all->back().linkname, "b/g");
  EXPECT_EQ(all->at(4).size, 1);

  // An include keeps the folders that lead to what it takes; an exclude of
  // the request narrows it further.
  auto some = WalkFS(FilterFS(*NewFS(d.str()), {"b/c"}, {}), {}, {"b/c/f"});
  ASSERT_TRUE(some);
  paths.clear();
  for (const auto& e : *some) paths.push_back(e.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"b", "b/c"}));
  some = WalkFS(*NewFS(d.str()), {"b/c/f", "a"});
  ASSERT_TRUE(some);
  paths.clear();
  for (const auto& e : *some) paths.push_back(e.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"a", "a/h", "b", "b/c", "b/c/f"}));
}

}  // namespace
}  // namespace buildkit
