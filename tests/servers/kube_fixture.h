// Test fixture helpers for the Kubernetes-style API server (kube-api-server):
// a PKI made once per test program, a server started as a child process on
// 127.0.0.1 with a random port and stopped again, a port where nothing listens,
// and small file helpers for writing kubeconfigs. Header-only; link
// `kr_kube_fixture` to get the paths of the server program and scripts.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/text/text.h"
#include "tests/support/files.h"

extern char** environ;

namespace kubetest {

using testsupport::NewTempDir;
using testsupport::ReadFile;
using testsupport::WriteFile;

// The certificates of gen-certs.sh, made once per test program.
inline const std::string& CertsDir() {
  static std::string dir = [] {
    std::string d = NewTempDir("pki");
    std::string cmd = std::string("bash '") + KR_KUBE_GEN_CERTS + "' '" + d + "'";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("gen-certs.sh failed");
    return d;
  }();
  return dir;
}
inline std::string Cert(const std::string& name) { return CertsDir() + "/" + name; }

// A TCP port on 127.0.0.1 where nothing listens (connections are refused).
inline int ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// kube-api-server as a child process. The default arguments give TLS with the
// fixture PKI, client certificates checked against ca.crt and the bearer token
// "good-token"; `extra` adds more (--data, --fault, --generate-releases, ...).
class ApiServer {
 public:
  explicit ApiServer(const std::vector<std::string>& extra = {}, bool withDefaults = true) {
    logPath_ = NewTempDir("apiserver") + "/server.log";
    std::vector<std::string> args{KR_KUBE_API_SERVER};
    if (withDefaults) {
      args.insert(args.end(), {"--cert", Cert("server.crt"), "--key", Cert("server.key"), "--client-ca",
                               Cert("ca.crt"), "--token", "good-token"});
    }
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    int rc = posix_spawn(&pid_, args[0].c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    if (rc != 0) {
      close(out[0]);
      throw std::runtime_error("cannot start kube-api-server");
    }
    std::string line;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    char c;
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{out[0], POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      if (read(out[0], &c, 1) != 1) break;
      if (c == '\n') break;
      line += c;
    }
    close(out[0]);
    auto colon = line.rfind(':');
    if (line.rfind("listening on ", 0) != 0 || colon == std::string::npos) {
      Stop();
      throw std::runtime_error("kube-api-server did not start: " + ReadFile(logPath_));
    }
    port_ = std::stoi(line.substr(colon + 1));
  }
  ~ApiServer() { Stop(); }
  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;

  int Port() const { return port_; }
  std::string URL() const { return "https://127.0.0.1:" + std::to_string(port_); }
  // One line per request: "GET /version auth=cert:kr-test-user".
  std::string Log() const { return ReadFile(logPath_); }

  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int st;
      waitpid(pid_, &st, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string logPath_;
};

// A kubeconfig with one cluster, one user and one context named "test", using
// the fixture CA and the user certificate as data fields. `userYAML` replaces
// the user entry's body when given (indented under "user:").
inline std::string Kubeconfig(const std::string& server, const std::string& userYAML = "",
                              const std::string& clusterExtra = "", const std::string& namespaceName = "") {
  std::string user = userYAML.empty()
                         ? "    client-certificate-data: " + text::Base64Encode(ReadFile(Cert("client.crt"))) +
                               "\n    client-key-data: " + text::Base64Encode(ReadFile(Cert("client.key"))) + "\n"
                         : userYAML;
  std::string y = "apiVersion: v1\nkind: Config\nclusters:\n- name: test-cluster\n  cluster:\n    server: " + server +
                  "\n    certificate-authority-data: " + text::Base64Encode(ReadFile(Cert("ca.crt"))) + "\n" + clusterExtra +
                  "users:\n- name: test-user\n  user:\n" + user +
                  "contexts:\n- name: test\n  context:\n    cluster: test-cluster\n    user: test-user\n";
  if (!namespaceName.empty()) y += "    namespace: " + namespaceName + "\n";
  y += "current-context: test\n";
  return y;
}

}  // namespace kubetest
