#include "platform/winhost/linux/qemu_qmp.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace winhost::qemu {
namespace {

// A one-connection QMP peer that plays a script: each entry is either a line
// to send or "<" to read one line from the client (kept in `received`).
class ScriptedPeer {
 public:
  ScriptedPeer(const std::string& dir, std::vector<std::string> script) : script_(std::move(script)) {
    listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = dir + "/qmp.sock";
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listen_, 1), 0);
    thread_ = std::thread([this] { run(); });
  }
  ~ScriptedPeer() {
    Wait();
    ::close(listen_);
  }
  // Until the script has played.
  void Wait() {
    if (thread_.joinable()) thread_.join();
  }
  std::vector<std::string> received;

 private:
  void run() {
    int c = ::accept(listen_, nullptr, nullptr);
    if (c < 0) return;
    std::string buf;
    for (const auto& step : script_) {
      if (step != "<") {
        std::string line = step + "\r\n";
        (void)!::write(c, line.data(), line.size());
        continue;
      }
      size_t nl;
      while ((nl = buf.find('\n')) == std::string::npos) {
        char chunk[256];
        ssize_t n = ::read(c, chunk, sizeof chunk);
        if (n <= 0) break;
        buf.append(chunk, static_cast<size_t>(n));
      }
      if (nl == std::string::npos) break;
      received.push_back(buf.substr(0, nl));
      buf.erase(0, nl + 1);
    }
    ::close(c);
  }

  std::vector<std::string> script_;
  int listen_ = -1;
  std::thread thread_;
};

class QMP : public ::testing::Test {
 protected:
  void SetUp() override {
    // A deep folder: the socket path is longer than a socket address can hold.
    std::string tmpl = (fs::temp_directory_path() / "kr-qmp-XXXXXX").string();
    root = mkdtemp(tmpl.data());
    deep = root + "/" + std::string(60, 'a') + "/" + std::string(60, 'b');
    fs::create_directories(deep);
    dirFd = ::open(deep.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  void TearDown() override {
    ::close(dirFd);
    fs::remove_all(root);
  }
  std::string root, deep;
  int dirFd = -1;
};

const char* kGreeting = R"({"QMP": {"version": {"qemu": {"micro": 0, "minor": 2, "major": 7}}, "capabilities": []}})";

TEST_F(QMP, NegotiatesSkipsEventsAndReturnsTheAnswer) {
  // The peer binds in a short folder; the client reaches the socket in the deep one.
  ScriptedPeer peer(root, {kGreeting, "<", R"({"return": {}})", "<",
                                 R"({"timestamp": {"seconds": 1, "microseconds": 2}, "event": "POWERDOWN"})",
                                 R"({"return": {"status": "running", "running": true}})"});
  fs::rename(root + "/qmp.sock", deep + "/qmp.sock");
  auto r = QMPExecute(dirFd, "qmp.sock", "query-status");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)["status"], "running");
  peer.Wait();
  ASSERT_EQ(peer.received.size(), 2u);
  EXPECT_EQ(peer.received[0], R"({"execute":"qmp_capabilities"})");
  EXPECT_EQ(peer.received[1], R"({"execute":"query-status"})");
}

TEST_F(QMP, Failures) {
  struct Case {
    const char* what;
    std::vector<std::string> script;
    const char* want;
  } cases[] = {
      {"an error answer", {kGreeting, "<", R"({"return": {}})", "<", R"({"error": {"class": "GenericError", "desc": "no such thing"}})"},
       "qmp: no such thing"},
      {"no greeting", {R"({"return": {}})"}, "qmp: no greeting from QEMU"},
      {"closed mid-way", {kGreeting, "<"}, "qmp: connection closed by QEMU"},
      {"not JSON", {"hello"}, "qmp: bad answer: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(deep + "/qmp.sock");
    ScriptedPeer peer(root, c.script);
    fs::rename(root + "/qmp.sock", deep + "/qmp.sock");
    auto r = QMPExecute(dirFd, "qmp.sock", "query-status");
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message(), HasSubstr(c.want));
  }
  fs::remove(deep + "/qmp.sock");
  auto none = QMPExecute(dirFd, "qmp.sock", "query-status");
  ASSERT_FALSE(none);
  EXPECT_THAT(none.error().Message(), HasSubstr("dial unix"));
}

TEST_F(QMP, SilentPeerTimesOut) {
  ScriptedPeer peer(root, {"<"});  // accepts, never greets; reads until the client leaves
  fs::rename(root + "/qmp.sock", deep + "/qmp.sock");
  auto r = QMPExecute(dirFd, "qmp.sock", "query-status", nullptr, std::chrono::milliseconds(100));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "qmp: no answer from QEMU in time");
}

}  // namespace
}  // namespace winhost::qemu
