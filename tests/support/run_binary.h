// Runs a program as a user would and captures what it prints: for e2e tests of
// the built binaries. Header-only; link `kr_test_support` to get the binary paths
// KR_PLUGIN_BINARY and KR_DAXCTL_BINARY.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tests/support/files.h"

extern char** environ;

namespace testsupport {

struct RunResult {
  int exitCode = -1;  // -1 when killed by a signal
  std::string out;
  std::string err;
  double seconds = 0;        // wall time from start to exit
  long peakRSSKiB = 0;       // the program's peak resident memory (VmHWM / ru_maxrss)
  bool killed = false;       // ended by RunOptions::killAfterSeconds
};

struct RunOptions {
  // Variables set (or, with std::nullopt, removed) on top of this process's environment.
  std::map<std::string, std::optional<std::string>> env;
  std::string cwd;    // "" = this process's working directory
  std::string stdin;  // written to the program's standard input
  // When not zero: the program is killed after this many seconds (a guard
  // against hangs; tests assert their own, smaller bounds).
  int killAfterSeconds = 0;
};

// The peak resident memory of a running process (VmHWM of /proc/<pid>/status), in KiB.
inline long ReadVmHWM(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/status";
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[4096];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return 0;
  buf[n] = 0;
  const char* p = std::strstr(buf, "VmHWM:");
  return p ? std::strtol(p + 6, nullptr, 10) : 0;
}

inline RunResult Run(const std::string& program, const std::vector<std::string>& args,
                     const RunOptions& opts = {}) {
  std::map<std::string, std::string> envMap;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) envMap[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : opts.env) {
    if (v) envMap[k] = *v;
    else envMap.erase(k);
  }
  std::vector<std::string> envStrs;
  for (const auto& [k, v] : envMap) envStrs.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : envStrs) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argStrs{program};
  argStrs.insert(argStrs.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argStrs) argv.push_back(s.data());
  argv.push_back(nullptr);

  int inPipe[2], outPipe[2], errPipe[2];
  if (pipe2(inPipe, O_CLOEXEC) || pipe2(outPipe, O_CLOEXEC) || pipe2(errPipe, O_CLOEXEC)) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  if (!opts.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.cwd.c_str());
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(inPipe[0]);
  close(outPipe[1]);
  close(errPipe[1]);
  RunResult res;
  if (rc != 0) {
    close(inPipe[1]);
    close(outPipe[0]);
    close(errPipe[0]);
    res.err = std::string("spawn failed: ") + std::strerror(rc);
    return res;
  }
  if (!opts.stdin.empty()) {
    size_t off = 0;
    while (off < opts.stdin.size()) {
      ssize_t n = write(inPipe[1], opts.stdin.data() + off, opts.stdin.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
  }
  close(inPipe[1]);
  const auto started = std::chrono::steady_clock::now();
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  int open = 2;
  char buf[65536];
  while (open > 0) {
    int pr = poll(fds, 2, 100);
    if (pr < 0) break;
    res.peakRSSKiB = std::max(res.peakRSSKiB, ReadVmHWM(pid));
    if (opts.killAfterSeconds > 0 && !res.killed &&
        std::chrono::steady_clock::now() - started > std::chrono::seconds(opts.killAfterSeconds)) {
      kill(pid, SIGKILL);
      res.killed = true;
    }
    if (pr == 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? res.out : res.err).append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  res.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  res.peakRSSKiB = std::max(res.peakRSSKiB, usage.ru_maxrss);
  res.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return res;
}

// Starts a server program found on PATH (args[0]) with its standard output
// and error going to `log` (opened with `logFlags` added: O_APPEND or
// O_TRUNC). fork+exec rather than posix_spawn so that the child can ask for
// `deathSignal` when the test process ends: a test that crashes must not
// leave a server running. Returns the child's pid, or -1 when fork failed.
inline pid_t StartServer(std::vector<std::string> args, const std::string& log, int deathSignal, int logFlags) {
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid != 0) return pid;
  prctl(PR_SET_PDEATHSIG, deathSignal);
  if (getppid() != parent) _exit(127);
  int fd = open(log.c_str(), O_WRONLY | O_CREAT | logFlags, 0644);
  if (fd >= 0) {
    dup2(fd, 1);
    dup2(fd, 2);
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  execvp(argv[0], argv.data());
  _exit(127);
}

// A fresh temporary folder removed when the object goes away.
class TempDir {
 public:
  TempDir() : path_(NewTempDir("test")) {}
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// A fresh temporary folder that is the working directory while the object
// lives; the former working directory comes back when it goes away.
class InTempDir {
 public:
  InTempDir() : old_(std::filesystem::current_path()) { std::filesystem::current_path(tmp_.path()); }
  ~InTempDir() { std::filesystem::current_path(old_); }
  InTempDir(const InTempDir&) = delete;
  InTempDir& operator=(const InTempDir&) = delete;
  const std::filesystem::path& path() const { return tmp_.path(); }
  std::string str() const { return tmp_.str(); }

 private:
  TempDir tmp_;
  std::filesystem::path old_;
};

}  // namespace testsupport
