// A real registry for tests: Debian's docker-registry started as a plain
// process on a free 127.0.0.1 port with a generated configuration, stopped and
// removed with the object. With `tls` it serves HTTPS with a test CA and asks
// for basic credentials (bcrypt cost 4 keeps the checks fast).
//
//   auto reg = registrytest::Registry::Start({});
//   ASSERT_TRUE(reg) << registrytest::LastError();
//   ASSERT_TRUE(reg->Push("multi", "dist/multi:v1"));
//   ... reg->Host() is "127.0.0.1:PORT"
//
// The OCI layouts come from tests/fixtures/oci/make_layouts.py, generated once
// per build tree (under a file lock, since test processes run in parallel).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/run_binary.h"

extern char** environ;

namespace registrytest {

inline std::string& LastError() {
  static std::string e;
  return e;
}

inline testsupport::RunResult Sh(const std::vector<std::string>& argv) {
  std::vector<std::string> args(argv.begin(), argv.end());
  return testsupport::Run("/usr/bin/env", args);
}

// The directory holding the generated layouts (multi, twowin, nowin, single, dist, zstd, unsafe, artifact).
inline std::string Layouts() {
  namespace fs = std::filesystem;
  std::string dir = KR_OCI_LAYOUT_DIR;
  fs::create_directories(dir);
  std::string stamp = dir + "/.stamp";
  int lock = open((dir + "/.lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
  flock(lock, LOCK_EX);
  std::error_code ec;
  auto scriptTime = fs::last_write_time(KR_OCI_MAKE_LAYOUTS, ec);
  bool fresh = fs::exists(stamp) && fs::last_write_time(stamp, ec) >= scriptTime;
  if (!fresh) {
    auto r = Sh({"python3", KR_OCI_MAKE_LAYOUTS, dir});
    if (r.exitCode != 0) {
      LastError() = "make_layouts.py failed: " + r.err;
    } else {
      std::ofstream(stamp) << "ok\n";
    }
  }
  flock(lock, LOCK_UN);
  close(lock);
  return dir;
}

struct Options {
  bool tls = false;
  // Token authentication: the realm of a TokenServer and its signing certificate.
  std::string tokenRealm;
  std::string tokenCertFile;
  // Blob downloads are redirected to this base URL + the blob's storage path.
  std::string redirectBaseURL;
  std::string user = "kr-user";
  std::string password = "kr-s3cret-Pa55";
};

class Registry {
 public:
  static std::unique_ptr<Registry> Start(const Options& opts = {}) {
    std::unique_ptr<Registry> r(new Registry());
    r->opts_ = opts;
    if (!r->start()) return nullptr;
    return r;
  }

  ~Registry() { Stop(); std::error_code ec; std::filesystem::remove_all(dir_.path(), ec); }

  // Kills the registry (for "registry is down" cases); the port stays known.
  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int st = 0;
      waitpid(pid_, &st, 0);
      pid_ = -1;
    }
  }

  std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string CAFile() const { return dir_.str() + "/pki/ca.crt"; }
  std::string Root() const { return dir_.str() + "/data"; }
  const Options& options() const { return opts_; }

  // Copies the layout (a name under Layouts()) and every image of it to REPO:TAG.
  bool Push(const std::string& layout, const std::string& repoTag) {
    std::vector<std::string> cmd = {"skopeo", "copy", "--quiet", "--all"};
    if (!opts_.tokenRealm.empty()) {
      cmd.insert(cmd.end(), {"--dest-tls-verify=false", "--dest-creds", opts_.user + ":" + opts_.password});
    } else if (opts_.tls) {
      cmd.insert(cmd.end(), {"--dest-cert-dir", dir_.str() + "/pki-skopeo",
                             "--dest-creds", opts_.user + ":" + opts_.password});
    } else {
      cmd.push_back("--dest-tls-verify=false");
    }
    cmd.push_back("oci:" + Layouts() + "/" + layout);
    cmd.push_back("docker://" + Host() + "/" + repoTag);
    auto res = Sh(cmd);
    if (res.exitCode != 0) {
      LastError() = "skopeo copy failed: " + res.err + res.out;
      return false;
    }
    return true;
  }

  // Where the registry keeps a blob's bytes (for corrupting it).
  std::string BlobPath(const std::string& digest) const {
    std::string hex = digest.substr(digest.find(':') + 1);
    return Root() + "/docker/registry/v2/blobs/sha256/" + hex.substr(0, 2) + "/" + hex + "/data";
  }

 private:
  Registry() = default;

  static int freePort() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    int port = ntohs(a.sin_port);
    close(s);
    return port;
  }

  bool start() {
    namespace fs = std::filesystem;
    port_ = freePort();
    std::string d = dir_.str();
    std::string cfg = "version: 0.1\nlog:\n  level: warn\nstorage:\n  filesystem:\n    rootdirectory: " + d +
                      "/data\n  delete:\n    enabled: true\nhttp:\n  addr: " + Host() + "\n";
    if (opts_.tls) {
      auto certs = Sh({"bash", KR_OCI_GEN_CERTS, d + "/pki"});
      if (certs.exitCode != 0) {
        LastError() = "gen-certs.sh failed: " + certs.err;
        return false;
      }
      fs::create_directories(d + "/pki-skopeo");
      fs::copy_file(d + "/pki/ca.crt", d + "/pki-skopeo/ca.crt");
      auto hash = Sh({"python3", "-W", "ignore", "-c",
                      "import crypt,sys;print(crypt.crypt(sys.argv[1], crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=16)))",
                      opts_.password});
      if (hash.exitCode != 0) {
        LastError() = "bcrypt hash failed: " + hash.err;
        return false;
      }
      std::ofstream(d + "/htpasswd") << opts_.user << ":" << hash.out;
      cfg += "  tls:\n    certificate: " + d + "/pki/server.crt\n    key: " + d + "/pki/server.key\n" +
             "auth:\n  htpasswd:\n    realm: kr-test-realm\n    path: " + d + "/htpasswd\n";
    }
    if (!opts_.tokenRealm.empty()) {
      cfg += "auth:\n  token:\n    realm: " + opts_.tokenRealm + "\n    service: kr-test-registry\n" +
             "    issuer: kr-test-issuer\n    rootcertbundle: " + opts_.tokenCertFile + "\n";
    }
    if (!opts_.redirectBaseURL.empty()) {
      cfg += "middleware:\n  storage:\n    - name: redirect\n      options:\n        baseurl: " +
             opts_.redirectBaseURL + "\n";
    }
    std::ofstream(d + "/config.yml") << cfg;

    const std::string log = d + "/registry.log";
    pid_ = testsupport::StartServer({"docker-registry", "serve", d + "/config.yml"}, log, SIGKILL, O_TRUNC);
    if (pid_ < 0) {
      LastError() = "cannot fork";
      return false;
    }
    // Ready when the port accepts connections (at most 10 s).
    for (int i = 0; i < 200; ++i) {
      int s = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(port_));
      bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      close(s);
      if (ok) return true;
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        std::ifstream f(log);
        LastError() = "docker-registry exited: " + std::string(std::istreambuf_iterator<char>(f), {});
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    LastError() = "docker-registry did not start listening";
    return false;
  }

  testsupport::TempDir dir_;
  Options opts_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace registrytest
