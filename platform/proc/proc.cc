#include "platform/proc/proc.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <pthread.h>

#include <chrono>
#include <map>

#include "platform/strfmt/strfmt.h"
#include "platform/text/text.h"

extern char** environ;

namespace proc {

std::string Output::StatusText() const {
  if (signal != 0) {
    const char* name = strsignal(signal);
    return "signal: " + text::ToLowerASCII(name ? name : "unknown signal");
  }
  return "exit status " + std::to_string(exitCode);
}

namespace {

bool isExecutableFile(const std::string& p) {
  struct stat st{};
  if (stat(p.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && access(p.c_str(), X_OK) == 0;
}

std::vector<std::string> buildEnv(const Command& cmd) {
  std::vector<std::string> order;
  std::map<std::string, std::string> values;
  auto put = [&](const std::string& kv) {
    auto eq = kv.find('=');
    std::string key = eq == std::string::npos ? kv : kv.substr(0, eq);
    std::string val = eq == std::string::npos ? "" : kv.substr(eq + 1);
    if (!values.count(key)) order.push_back(key);
    values[key] = val;
  };
  if (!cmd.clearEnv) {
    for (char** e = environ; e && *e; ++e) put(*e);
  }
  for (const auto& kv : cmd.env) put(kv);
  std::vector<std::string> out;
  out.reserve(order.size());
  for (const auto& k : order) out.push_back(k + "=" + values[k]);
  return out;
}

struct Fd {
  int fd = -1;
  ~Fd() { Close(); }
  void Close() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
};

}  // namespace

Result<std::string> LookPath(const std::string& name) {
  if (name.empty()) return strfmt::Errorf("exec: no command");
  if (name.find('/') != std::string::npos) {
    if (isExecutableFile(name)) return name;
    return strfmt::Errorf("exec: %q: %s", name, access(name.c_str(), F_OK) == 0 ? "permission denied"
                                                                                : "no such file or directory");
  }
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string cand = dir + "/" + name;
    if (isExecutableFile(cand)) {
      // A relative entry would run whatever the current folder holds.
      if (dir[0] != '/') return strfmt::Errorf("exec: %q: cannot run executable found relative to current directory", name);
      return cand;
    }
    start = end + 1;
  }
  return strfmt::Errorf("exec: %q: executable file not found in $PATH", name);
}

Result<Output> Run(const Command& cmd) {
  auto found = LookPath(cmd.path);
  if (!found) return found.error();
  std::string program = *found;

  std::vector<std::string> argStrs{cmd.path};
  argStrs.insert(argStrs.end(), cmd.args.begin(), cmd.args.end());
  std::vector<char*> argv;
  for (auto& s : argStrs) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStrs = buildEnv(cmd);
  std::vector<char*> envp;
  for (auto& s : envStrs) envp.push_back(s.data());
  envp.push_back(nullptr);

  Fd inR, inW, outR, outW, errR, errW;
  int p[2];
  if (cmd.stdinData) {
    if (pipe2(p, O_CLOEXEC) != 0) return strfmt::Errorf("exec: creating pipe: %s", std::strerror(errno));
    inR.fd = p[0];
    inW.fd = p[1];
  }
  if (cmd.stdoutMode == Stream::Capture) {
    if (pipe2(p, O_CLOEXEC) != 0) return strfmt::Errorf("exec: creating pipe: %s", std::strerror(errno));
    outR.fd = p[0];
    outW.fd = p[1];
  }
  if (cmd.stderrMode == Stream::Capture) {
    if (pipe2(p, O_CLOEXEC) != 0) return strfmt::Errorf("exec: creating pipe: %s", std::strerror(errno));
    errR.fd = p[0];
    errW.fd = p[1];
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (cmd.stdinData) posix_spawn_file_actions_adddup2(&fa, inR.fd, 0);
  else if (!cmd.inheritStdin) posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  auto setStream = [&](Stream mode, int target, int pipeW) {
    if (mode == Stream::Capture) posix_spawn_file_actions_adddup2(&fa, pipeW, target);
    else if (mode == Stream::Discard) posix_spawn_file_actions_addopen(&fa, target, "/dev/null", O_WRONLY, 0);
    else if (mode == Stream::ToStdout) posix_spawn_file_actions_adddup2(&fa, 1, target);
  };
  setStream(cmd.stdoutMode, 1, outW.fd);
  setStream(cmd.stderrMode, 2, errW.fd);
  if (!cmd.dir.empty()) {
    struct stat st{};
    if (stat(cmd.dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      posix_spawn_file_actions_destroy(&fa);
      return strfmt::Errorf("chdir %s: no such file or directory", cmd.dir);
    }
    posix_spawn_file_actions_addchdir_np(&fa, cmd.dir.c_str());
  }
  // The child starts with default signal handling for SIGPIPE even if we ignore it.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &def);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  const bool ownGroup = cmd.newProcessGroup || cmd.timeout.count() > 0 || cmd.maxOutputBytes > 0;
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (ownGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  inR.Close();
  outW.Close();
  errW.Close();
  if (rc != 0) return strfmt::Errorf("fork/exec %s: %s", program, std::strerror(rc));

  // A program that stops reading its input must not kill us with SIGPIPE:
  // block it on this thread while we feed the pipe and swallow any that arrives.
  sigset_t pipeSet, oldMask;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &oldMask);

  Output res;
  std::string_view pending = cmd.stdinData ? std::string_view(*cmd.stdinData) : std::string_view();
  if (inW.fd >= 0) {
    fcntl(inW.fd, F_SETFL, fcntl(inW.fd, F_GETFL) | O_NONBLOCK);
    if (pending.empty()) inW.Close();
  }
  const auto started = std::chrono::steady_clock::now();
  bool exited = false;
  std::chrono::steady_clock::time_point exitedAt;
  int status = 0;
  auto killAll = [&] { kill(ownGroup ? -pid : pid, SIGKILL); };
  char buf[65536];
  for (;;) {
    pollfd fds[3];
    int n = 0;
    int idxOut = -1, idxErr = -1, idxIn = -1;
    if (outR.fd >= 0) { idxOut = n; fds[n++] = {outR.fd, POLLIN, 0}; }
    if (errR.fd >= 0) { idxErr = n; fds[n++] = {errR.fd, POLLIN, 0}; }
    if (inW.fd >= 0 && !exited) { idxIn = n; fds[n++] = {inW.fd, POLLOUT, 0}; }
    if (n == 0 && exited) break;
    // Whatever a child of the program keeps writing after its end is not waited for.
    if (exited && std::chrono::steady_clock::now() - exitedAt > std::chrono::milliseconds(200)) break;
    // The program's end is noticed even while a child of it keeps the pipes
    // open: look at it between short waits.
    int pr = poll(fds, n, exited ? 0 : 50);
    if (pr < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (!exited && cmd.timeout.count() > 0 && std::chrono::steady_clock::now() - started >= cmd.timeout) {
      res.timedOut = true;
      killAll();
    }
    if (pr == 0 && exited) break;  // what was left in the pipes has been read
    if (!exited && waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      exitedAt = std::chrono::steady_clock::now();
    }
    if (pr == 0) continue;
    auto drain = [&](int idx, Fd& fd, std::string& into) {
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t r = read(fd.fd, buf, sizeof buf);
      if (r > 0) {
        into.append(buf, static_cast<size_t>(r));
        if (cmd.maxOutputBytes > 0 && static_cast<int64_t>(into.size()) > cmd.maxOutputBytes) {
          into.resize(static_cast<size_t>(cmd.maxOutputBytes));
          if (!res.outputTooLarge) killAll();
          res.outputTooLarge = true;
          fd.Close();
        }
      } else if (r == 0 || errno != EINTR) {
        fd.Close();
      }
    };
    drain(idxOut, outR, res.out);
    drain(idxErr, errR, res.err);
    if (idxIn >= 0 && fds[idxIn].revents) {
      if (fds[idxIn].revents & (POLLERR | POLLHUP)) {
        inW.Close();  // the program stopped reading
      } else {
        ssize_t w = write(inW.fd, pending.data(), pending.size());
        if (w > 0) pending.remove_prefix(static_cast<size_t>(w));
        else if (w < 0 && errno != EAGAIN && errno != EINTR) pending = {};
        if (pending.empty()) inW.Close();
      }
    }
  }
  sigset_t waiting;
  sigpending(&waiting);
  if (sigismember(&waiting, SIGPIPE) && !sigismember(&oldMask, SIGPIPE)) {
    timespec zero{0, 0};
    sigtimedwait(&pipeSet, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);

  if (!exited) {
    if (res.timedOut || res.outputTooLarge) killAll();
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (res.timedOut || res.outputTooLarge) kill(-pid, SIGKILL);  // children left in its group
  if (WIFEXITED(status)) {
    res.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    res.exitCode = -1;
    res.signal = WTERMSIG(status);
  }
  return res;
}

}  // namespace proc
