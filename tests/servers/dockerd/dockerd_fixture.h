// A real docker daemon for tests: Debian's dockerd started as a plain process
// with every path under a short private folder (a unix socket path is limited
// to 108 bytes), no iptables and no bridge, overlay2 storage or vfs where
// overlay2 cannot work. Ready when GET /_ping answers; stopped by its process
// id with the object. Its embedded build engine is what the Linux bake talks to.
//
//   auto d = dockertest::Daemon::Start();
//   ASSERT_TRUE(d) << dockertest::LastError();
//   setenv("BUILDKIT_HOST", d->BuildkitHost().c_str(), 1);
//
// Images: LinuxImages pushes the layouts of tests/fixtures/linux-base to a
// registry fixture, which the daemon reaches over plain HTTP on 127.0.0.1.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <map>

#include "platform/tar/tar.h"
#include "tests/servers/registry/registry_fixture.h"
#include "tests/support/files.h"

namespace dockertest {

inline std::string& LastError() {
  static std::string e;
  return e;
}

class Daemon {
 public:
  static std::unique_ptr<Daemon> Start() {
    std::unique_ptr<Daemon> d(new Daemon());
    char tmpl[] = "/tmp/krd-XXXXXX";
    if (!mkdtemp(tmpl)) {
      LastError() = "mkdtemp failed";
      return nullptr;
    }
    d->dir_ = tmpl;
    for (const char* driver : {"overlay2", "vfs"}) {
      if (d->start(driver)) return d;
    }
    return nullptr;
  }

  ~Daemon() {
    Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int st = 0;
    for (int i = 0; i < 300; ++i) {
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &st, 0);
    pid_ = -1;
  }

  std::string Socket() const { return dir_ + "/s"; }
  std::string BuildkitHost() const { return "docker-daemon://unix://" + Socket(); }
  std::string Driver() const { return driver_; }
  std::string Log() const { return testsupport::ReadFile(dir_ + "/log"); }

  // One HTTP GET on the daemon's socket; the status code, or -1.
  int Get(const std::string& path) const {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string s = Socket();
    std::memcpy(a.sun_path, s.c_str(), s.size());
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      return -1;
    }
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: docker\r\nConnection: close\r\n\r\n";
    if (write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) {
      close(fd);
      return -1;
    }
    char buf[64] = {};
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n < 12) return -1;
    return std::atoi(buf + 9);
  }

 private:
  Daemon() = default;

  bool start(const std::string& driver) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::remove_all(dir_ + "/d", ec);
    fs::remove_all(dir_ + "/e", ec);
    std::string log = dir_ + "/log";
    std::vector<std::string> args = {"dockerd", "--iptables=false", "--bridge=none", "--storage-driver=" + driver,
                                     "--data-root=" + dir_ + "/d", "--exec-root=" + dir_ + "/e",
                                     "--pidfile=" + dir_ + "/p", "-H", "unix://" + Socket()};
    pid_ = testsupport::StartServer(std::move(args), log, SIGTERM, O_APPEND);
    if (pid_ < 0) {
      LastError() = "cannot fork";
      return false;
    }
    for (int i = 0; i < 600; ++i) {  // at most 30 s
      if (Get("/_ping") == 200) {
        driver_ = driver;
        return true;
      }
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        LastError() = "dockerd (" + driver + ") exited: " + Log();
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    LastError() = "dockerd (" + driver + ") did not answer /_ping: " + Log();
    Stop();
    return false;
  }

  std::string dir_;
  std::string driver_;
  pid_t pid_ = -1;
};

// The Linux test layouts, generated once per build tree (under a file lock).
inline std::string LinuxLayouts() {
  namespace fs = std::filesystem;
  std::string dir = KR_LINUX_LAYOUT_DIR;
  fs::create_directories(dir);
  std::string stamp = dir + "/.stamp";
  int lock = open((dir + "/.lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
  flock(lock, LOCK_EX);
  std::error_code ec;
  bool fresh = fs::exists(stamp) && fs::last_write_time(stamp, ec) >= fs::last_write_time(KR_LINUX_MAKE_IMAGES, ec);
  if (!fresh) {
    auto r = registrytest::Sh({"python3", KR_LINUX_MAKE_IMAGES, dir});
    if (r.exitCode != 0) LastError() = "make_images.py failed: " + r.err;
    else std::ofstream(stamp) << "ok\n";
  }
  flock(lock, LOCK_UN);
  close(lock);
  return dir;
}

// Pushes a layout of LinuxLayouts() to the registry as REPO:TAG and returns the
// reference the engine pulls ("127.0.0.1:PORT/REPO:TAG"), or "" (see LastError).
inline std::string PushLinuxImage(registrytest::Registry& reg, const std::string& layout, const std::string& repoTag) {
  auto r = registrytest::Sh({"skopeo", "copy", "--quiet", "--dest-tls-verify=false",
                             "oci:" + LinuxLayouts() + "/" + layout, "docker://" + reg.Host() + "/" + repoTag});
  if (r.exitCode != 0) {
    LastError() = "skopeo copy failed: " + r.err + r.out;
    return "";
  }
  return reg.Host() + "/" + repoTag;
}

// The entries of a tar file by cleaned name ("etc/hosts", folders without a
// trailing slash).
struct TarEntry {
  tar::EntryType type = tar::EntryType::kRegular;
  uint32_t perm = 0;
  std::string data;      // file content
  std::string linkname;  // symlink target
};

inline std::map<std::string, TarEntry> ReadTar(const std::string& path, std::string* err = nullptr) {
  std::map<std::string, TarEntry> out;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (err) *err = "cannot open " + path;
    return out;
  }
  auto r = tar::Reader::Open(tar::FromFd(fd), tar::Compression::kNone);
  if (!r) {
    if (err) *err = r.error().Message();
    close(fd);
    return out;
  }
  tar::Entry e;
  while (true) {
    auto more = r->Next(&e);
    if (!more) {
      if (err) *err = more.error().Message();
      break;
    }
    if (!*more) break;
    std::string name = e.name;
    while (name.rfind("./", 0) == 0) name.erase(0, 2);
    while (!name.empty() && name.back() == '/') name.pop_back();
    if (name.empty() || name == ".") continue;
    TarEntry t;
    t.type = e.type;
    t.perm = e.perm;
    t.linkname = e.linkname;
    if (e.type == tar::EntryType::kRegular) {
      char buf[65536];
      while (true) {
        auto n = r->ReadData(buf, sizeof buf);
        if (!n || *n == 0) break;
        t.data.append(buf, *n);
      }
    }
    out[name] = std::move(t);
  }
  close(fd);
  return out;
}

}  // namespace dockertest
