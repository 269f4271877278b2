#include "platform/winhost/linux/qemu_qmp.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/json/json.h"
#include "platform/strfmt/strfmt.h"

namespace winhost::qemu {

namespace {

class Conn {
 public:
  explicit Conn(std::chrono::milliseconds timeout) : timeout_(timeout) {}
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }

  errors::Error Connect(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return strfmt::Errorf("qmp: socket: %s", strfmt::ErrnoText(errno));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return strfmt::Errorf("qmp: socket path too long: %s", path);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      return strfmt::PathError("dial unix", path, errno);
    }
    return {};
  }

  errors::Error Send(const nlohmann::json& msg) {
    auto text = json::Marshal(msg);
    if (!text) return text.error();
    std::string line = *text + "\n";
    size_t off = 0;
    while (off < line.size()) {
      if (auto err = waitFor(POLLOUT)) return err;
      ssize_t n = ::send(fd_, line.data() + off, line.size() - off, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return strfmt::Errorf("qmp: write: %s", strfmt::ErrnoText(errno));
      }
      off += static_cast<size_t>(n);
    }
    return {};
  }

  // The next JSON line from QEMU.
  Result<nlohmann::json> Receive() {
    for (;;) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (line.find_first_not_of(" \r\t") == std::string::npos) continue;
        auto v = json::Parse(line);
        if (!v) return strfmt::Errorf("qmp: bad answer: %w", v.error());
        return *v;
      }
      if (buf_.size() > (1u << 20)) return errors::New("qmp: answer too long");
      if (auto err = waitFor(POLLIN)) return err;
      char chunk[4096];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return strfmt::Errorf("qmp: read: %s", strfmt::ErrnoText(errno));
      }
      if (n == 0) return errors::New("qmp: connection closed by QEMU");
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  // The answer to the last command: its "return", or its "error" as an error.
  Result<nlohmann::json> Answer() {
    for (;;) {
      auto msg = Receive();
      if (!msg) return msg.error();
      if (!msg->is_object() || msg->contains("event")) continue;
      if (msg->contains("return")) return (*msg)["return"];
      if (msg->contains("error")) {
        const auto& e = (*msg)["error"];
        if (e.is_object() && e.contains("desc") && e["desc"].is_string()) {
          return strfmt::Errorf("qmp: %s", e["desc"].get<std::string>());
        }
        auto text = json::Marshal(e, {.escapeHTML = false});
        if (!text) return text.error();
        return strfmt::Errorf("qmp: %s", *text);
      }
    }
  }

 private:
  errors::Error waitFor(short events) {
    pollfd p{fd_, events, 0};
    for (;;) {
      int r = ::poll(&p, 1, static_cast<int>(timeout_.count()));
      if (r > 0) return {};
      if (r == 0) return errors::New("qmp: no answer from QEMU in time");
      if (errno != EINTR) return strfmt::Errorf("qmp: poll: %s", strfmt::ErrnoText(errno));
    }
  }

  int fd_ = -1;
  std::chrono::milliseconds timeout_;
  std::string buf_;
};

}  // namespace

Result<nlohmann::json> QMPExecute(int dirFd, const std::string& name, const std::string& command,
                                  const nlohmann::json& arguments, std::chrono::milliseconds ioTimeout) {
  Conn c(ioTimeout);
  if (auto err = c.Connect(strfmt::Sprintf("/proc/self/fd/%d/%s", dirFd, name))) return err;
  auto greeting = c.Receive();
  if (!greeting) return greeting.error();
  if (!greeting->is_object() || !greeting->contains("QMP")) return errors::New("qmp: no greeting from QEMU");
  if (auto err = c.Send({{"execute", "qmp_capabilities"}})) return err;
  if (auto r = c.Answer(); !r) return r.error();
  nlohmann::json msg = {{"execute", command}};
  if (!arguments.is_null()) msg["arguments"] = arguments;
  if (auto err = c.Send(msg)) return err;
  return c.Answer();
}

}  // namespace winhost::qemu
