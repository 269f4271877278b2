#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "platform/proc/proc.h"
#include "platform/strfmt/strfmt.h"
#include "platform/winhost/linux/emulation.h"

namespace winhost::linuxhost {

State& TheState() {
  static State* s = new State();  // lives for the process: attached disks outlive every caller
  return *s;
}

char State::FreeLetter() const {
  for (char c = 'D'; c <= 'Z'; ++c) {
    if (!VolumeAt(c)) {
      bool held = false;
      for (const auto& [n, d] : disks) {
        for (const auto& p : d.partitions) held = held || p.letter == c;
      }
      if (!held) return c;
    }
  }
  return 0;
}

std::shared_ptr<Volume> State::VolumeAt(char letter) const {
  if (letter == 0) return nullptr;
  for (const auto& [n, d] : disks) {
    for (const auto& p : d.partitions) {
      if (p.letter == letter) return p.volume;
    }
  }
  for (const auto& [path, iso] : isos) {
    if (iso.letter == letter) return iso.volume;
  }
  return nullptr;
}

std::pair<Disk*, Partition*> State::PartitionAt(char letter) {
  if (letter == 0) return {nullptr, nullptr};
  for (auto& [n, d] : disks) {
    for (auto& p : d.partitions) {
      if (p.letter == letter) return {&d, &p};
    }
  }
  return {nullptr, nullptr};
}

Disk* State::DiskByVhdx(const std::string& localPath) {
  for (auto& [n, d] : disks) {
    if (d.vhdxPath == localPath) return &d;
  }
  return nullptr;
}

Result<std::string> LocalPath(const std::string& hostPath) {
  char letter = DriveLetterOf(hostPath);
  if (letter != 0 && letter != 'C') {
    return FileError("open", hostPath, ENOENT);
  }
  std::string p = hostPath;
  if (letter == 'C') {
    p = p.substr(2);
    if (p.empty()) p = "/";
  }
  std::replace(p.begin(), p.end(), '\\', '/');
  return p;
}

std::string NewGuid() {
  unsigned char b[16] = {};
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    (void)!::read(fd, b, sizeof b);
    ::close(fd);
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  char out[40];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

Result<RunOutput> RunTool(const std::string& program, const std::vector<std::string>& args,
                          const std::vector<std::string>& env, std::optional<std::string> input) {
  proc::Command cmd;
  cmd.path = program;
  cmd.args = args;
  cmd.env = env;
  cmd.stdinData = std::move(input);
  cmd.stdoutMode = proc::Stream::Capture;
  cmd.stderrMode = proc::Stream::ToStdout;
  auto r = proc::Run(cmd);
  if (!r) return r.error();
  return RunOutput{r->exitCode, r->out};
}

errors::Error RunChecked(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& env, std::optional<std::string> input) {
  auto r = RunTool(program, args, env, std::move(input));
  if (!r) return r.error();
  if (r->exitCode != 0) {
    std::string out = r->output;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return errors::New(strfmt::Sprintf("%s failed (exit status %d): %s", program, r->exitCode, out));
  }
  return {};
}

}  // namespace winhost::linuxhost
