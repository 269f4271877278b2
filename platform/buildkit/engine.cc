// The build engine client, built as a module of its own (see CMakeLists.txt):
// connection (standalone socket or the docker daemon's upgraded HTTP
// endpoints), the session the engine calls back (file sync for local folders,
// file send for exports, health), and the solve itself. gRPC, protobuf and
// OpenSSL come with this module only; the executable opens it on the first
// bake (client.cc).
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <thread>

#include <grpcpp/create_channel.h>
#include <grpcpp/create_channel_posix.h>
#include <grpcpp/health_check_service_interface.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_posix.h>

#include "platform/buildkit/client.h"
#include "platform/buildkit/engine.h"
#include "platform/buildkit/proto/control.grpc.pb.h"
#include "platform/buildkit/proto/filesync.grpc.pb.h"
#include "platform/fs/fs.h"
#include "platform/strfmt/strfmt.h"
#include "platform/text/text.h"

namespace buildkit {

namespace {

constexpr const char* kHealthMethod = "/grpc.health.v1.Health/Check";
constexpr const char* kFileSyncMethod = "/moby.filesync.v1.FileSync/DiffCopy";
constexpr const char* kFileSendMethod = "/moby.filesync.v1.FileSend/DiffCopy";
constexpr size_t kChunk = 32 * 1024;

std::string newID() {
  static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  std::mt19937_64 gen(rd());
  std::string id;
  for (int i = 0; i < 25; ++i) id += alphabet[gen() % (sizeof alphabet - 1)];
  return id;
}

std::string errnoText(int e) { return strfmt::ErrnoText(e); }

// Connects to a unix socket; the error reads like Go's dialer.
Result<int> dialUnix(const std::string& path) {
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) {
    return strfmt::Errorf("dial unix %s: socket path is longer than %d bytes", path, int(sizeof addr.sun_path - 1));
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return strfmt::Errorf("dial unix %s: socket: %s", path, errnoText(errno));
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    close(fd);
    return strfmt::Errorf("dial unix %s: connect: %s", path, errnoText(e));
  }
  return fd;
}

bool writeAll(int fd, std::string_view data) { return fs::WriteAll(fd, data) == 0; }

// Asks the docker daemon to turn an HTTP request into a raw HTTP/2 connection
// (answer 101) and returns the socket, ready to be handed to gRPC.
Result<int> dockerUpgrade(const std::string& socketPath, const std::string& endpoint,
                          const std::vector<std::pair<std::string, std::string>>& headers) {
  auto fd = dialUnix(socketPath);
  if (!fd) return fd.error();
  timeval tv{30, 0};
  setsockopt(*fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string req = "POST " + endpoint + " HTTP/1.1\r\nHost: docker\r\nUpgrade: h2c\r\nConnection: Upgrade\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  req += "Content-Length: 0\r\n\r\n";
  if (!writeAll(*fd, req)) {
    int e = errno;
    close(*fd);
    return strfmt::Errorf("POST %s on %s: %s", endpoint, socketPath, errnoText(e));
  }
  // Read the answer's head byte by byte: whatever follows it is already HTTP/2.
  std::string head;
  char c;
  while (head.size() < 16384 && head.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = read(*fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = n == 0 ? ECONNRESET : errno;
      close(*fd);
      return strfmt::Errorf("POST %s on %s: no answer: %s", endpoint, socketPath, errnoText(e));
    }
    head += c;
  }
  std::string status = head.substr(0, head.find("\r\n"));
  if (status.find(" 101") == std::string::npos) {
    // The daemon explains itself in a short body.
    std::string body;
    char buf[4096];
    tv = {2, 0};
    setsockopt(*fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ssize_t n = read(*fd, buf, sizeof buf);
    if (n > 0) body.assign(buf, static_cast<size_t>(n));
    close(*fd);
    while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
    return strfmt::Errorf("docker daemon at %s refused %s: %s %s", socketPath, endpoint, status, body);
  }
  tv = {0, 0};
  setsockopt(*fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  int flags = fcntl(*fd, F_GETFL);
  fcntl(*fd, F_SETFL, flags | O_NONBLOCK);
  return fd;
}

std::vector<std::string> metadataValues(const grpc::ServerContext* ctx, const std::string& key) {
  std::vector<std::string> out;
  auto range = ctx->client_metadata().equal_range(key);
  for (auto it = range.first; it != range.second; ++it) out.emplace_back(it->second.data(), it->second.size());
  return out;
}

// ---------------------------------------------------------------- session services

// Hands local folders to the engine: file records first, then the bytes of
// each file the engine asks for, until it says it is done.
class FileSyncService final : public moby::filesync::v1::FileSync::Service {
 public:
  explicit FileSyncService(std::map<std::string, FS> mounts) : mounts_(std::move(mounts)) {}

  grpc::Status DiffCopy(grpc::ServerContext* ctx,
                        grpc::ServerReaderWriter<fsutil::types::Packet, fsutil::types::Packet>* stream) override {
    auto names = metadataValues(ctx, "dir-name");
    std::string name = names.empty() ? "" : names[0];
    auto it = mounts_.find(name);
    if (it == mounts_.end()) {
      return grpc::Status(grpc::StatusCode::NOT_FOUND, strfmt::Sprintf("no access allowed to dir %q", name));
    }
    auto entries = WalkFS(it->second, metadataValues(ctx, "include-patterns"), metadataValues(ctx, "exclude-patterns"));
    if (!entries) {
      fsutil::types::Packet p;
      p.set_type(fsutil::types::Packet::PACKET_ERR);
      p.set_data(entries.error().Message());
      stream->Write(p);
      return grpc::Status(grpc::StatusCode::UNKNOWN, entries.error().Message());
    }

    // The engine reads every record before it asks for data (its requests are
    // a few bytes each), so one thread serves both directions. The handler
    // returns once the engine has said it is done, without waiting for the
    // engine to close its side.

    std::map<uint32_t, std::string> files;
    for (size_t i = 0; i < entries->size(); ++i) {
      const auto& e = (*entries)[i];
      fsutil::types::Packet p;
      p.set_type(fsutil::types::Packet::PACKET_STAT);
      auto* s = p.mutable_stat();
      s->set_path(e.path);
      s->set_mode(e.goMode);
      s->set_uid(e.uid);
      s->set_gid(e.gid);
      s->set_size(e.size);
      s->set_modtime(e.modTimeNanos);
      s->set_linkname(e.linkname);
      if (e.regular) files[static_cast<uint32_t>(i)] = e.path;
      if (!stream->Write(p)) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "failed to send stat " + e.path);
    }
    fsutil::types::Packet last;
    last.set_type(fsutil::types::Packet::PACKET_STAT);
    if (!stream->Write(last)) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "failed to send last stat");

    while (true) {
      fsutil::types::Packet p;
      if (!stream->Read(&p)) return grpc::Status::OK;
      switch (p.type()) {
        case fsutil::types::Packet::PACKET_REQ: {
          auto f = files.find(p.id());
          if (f == files.end()) {
            return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, strfmt::Sprintf("invalid file request %d", p.id()));
          }
          if (auto st = sendFile(stream, it->second.root + "/" + f->second, p.id()); !st.ok()) return st;
          break;
        }
        case fsutil::types::Packet::PACKET_FIN: {
          fsutil::types::Packet fin;
          fin.set_type(fsutil::types::Packet::PACKET_FIN);
          stream->Write(fin);
          return grpc::Status::OK;
        }
        case fsutil::types::Packet::PACKET_ERR:
          return grpc::Status(grpc::StatusCode::UNKNOWN, "error from receiver: " + p.data());
        default:
          break;
      }
    }
  }

 private:
  static grpc::Status sendFile(grpc::ServerReaderWriter<fsutil::types::Packet, fsutil::types::Packet>* stream,
                               const std::string& path, uint32_t id) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return grpc::Status(grpc::StatusCode::NOT_FOUND, "open " + path + ": " + errnoText(errno));
    std::string buf(kChunk, '\0');
    while (true) {
      ssize_t n = read(fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int e = errno;
        close(fd);
        return grpc::Status(grpc::StatusCode::INTERNAL, "read " + path + ": " + errnoText(e));
      }
      fsutil::types::Packet p;
      p.set_type(fsutil::types::Packet::PACKET_DATA);
      p.set_id(id);
      if (n > 0) p.set_data(buf.data(), static_cast<size_t>(n));
      if (!stream->Write(p)) {
        close(fd);
        return grpc::Status(grpc::StatusCode::UNAVAILABLE, "failed to send data of " + path);
      }
      if (n == 0) break;  // an empty data packet ends the file
    }
    close(fd);
    return grpc::Status::OK;
  }

  std::map<std::string, FS> mounts_;
};

// Receives an exported file as a stream of chunks.
class FileSendService final : public moby::filesync::v1::FileSend::Service {
 public:
  explicit FileSendService(OutputFunc out) : out_(std::move(out)) {}

  grpc::Status DiffCopy(grpc::ServerContext*,
                        grpc::ServerReaderWriter<moby::filesync::v1::BytesMessage, moby::filesync::v1::BytesMessage>* stream)
      override {
    moby::filesync::v1::BytesMessage m;
    while (stream->Read(&m)) {
      if (auto err = out_(m.data())) return grpc::Status(grpc::StatusCode::INTERNAL, err.Message());
    }
    return grpc::Status::OK;
  }

 private:
  OutputFunc out_;
};

// The client's end of a session: a gRPC server over one connection that the
// engine opened towards us.
class SessionImpl final : public Session {
 public:
  SessionImpl(std::string id, std::unique_ptr<FileSyncService> sync, std::unique_ptr<FileSendService> send)
      : id_(std::move(id)), sync_(std::move(sync)), send_(std::move(send)) {}
  ~SessionImpl() override { Close(); }

  const std::string& ID() const override { return id_; }

  std::vector<std::string> Methods() const {
    std::vector<std::string> m{kHealthMethod, kFileSyncMethod};
    if (send_) m.push_back(kFileSendMethod);
    return m;
  }

  void Start() {
    grpc::EnableDefaultHealthCheckService(true);
    grpc::ServerBuilder b;
    b.RegisterService(sync_.get());
    if (send_) b.RegisterService(send_.get());
    server_ = b.BuildAndStart();
  }

  // Serves the session on a connected socket (owned from here on).
  void ServeFd(int fd) { grpc::AddInsecureChannelFromFd(server_.get(), fd); }

  void Close() override {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return;
    closed_ = true;
    if (server_) {
      server_->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(200));
      server_->Wait();
    }
    if (bridgeStop_) bridgeStop_();
  }

  // For a standalone engine: stops the byte bridge after the server.
  void SetBridgeStop(std::function<void()> stop) { bridgeStop_ = std::move(stop); }

 private:
  std::string id_;
  std::unique_ptr<FileSyncService> sync_;
  std::unique_ptr<FileSendService> send_;
  std::unique_ptr<grpc::Server> server_;
  std::function<void()> bridgeStop_;
  std::mutex mu_;
  bool closed_ = false;
};

std::chrono::system_clock::time_point toTime(const moby::buildkit::v1::Timestamp& t) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(t.seconds()) + std::chrono::nanoseconds(t.nanos()));
}

StatusEvent convertStatus(const moby::buildkit::v1::StatusResponse& r) {
  StatusEvent ev;
  for (const auto& v : r.vertexes()) {
    VertexEvent e;
    e.digest = v.digest();
    e.name = v.name();
    e.cached = v.cached();
    e.started = v.has_started();
    e.completed = v.has_completed();
    if (e.started) e.startedAt = toTime(v.started());
    if (e.completed) e.completedAt = toTime(v.completed());
    e.error = v.error();
    ev.vertexes.push_back(std::move(e));
  }
  for (const auto& s : r.statuses()) {
    ev.statuses.push_back(VertexProgress{s.vertex(), s.id(), s.current(), s.total(), s.has_completed()});
  }
  for (const auto& l : r.logs()) ev.logs.push_back(VertexLogEvent{l.vertex(), l.stream(), l.msg()});
  return ev;
}

// What the status stream told about failed steps, for the solve's error.
class FailureLog {
 public:
  void Add(const StatusEvent& ev) {
    std::lock_guard<std::mutex> l(mu_);
    for (const auto& v : ev.vertexes) {
      names_[v.digest] = v.name;
      if (!v.error.empty()) failed_.emplace_back(v.digest, v.error);
    }
    for (const auto& lg : ev.logs) {
      auto& out = output_[lg.vertex];
      out += lg.data;
      if (out.size() > 64 * 1024) out.erase(0, out.size() - 64 * 1024);
    }
  }

  // "step "NAME" failed: ERROR" and the last lines of its output, or "".
  std::string Describe() {
    std::lock_guard<std::mutex> l(mu_);
    for (const auto& [digest, err] : failed_) {
      if (err.find("context canceled") != std::string::npos) continue;
      std::string text = strfmt::Sprintf("step %q failed: %s", names_[digest], err);
      std::string out = lastLines(output_[digest], 20);
      if (!out.empty()) text += "\noutput:\n" + out;
      return text;
    }
    return "";
  }

 private:
  static std::string lastLines(std::string s, size_t n) {
    while (!s.empty() && s.back() == '\n') s.pop_back();
    size_t start = s.size();
    for (size_t i = 0; i < n; ++i) {
      size_t nl = start == 0 ? std::string::npos : s.rfind('\n', start - 1);
      if (nl == std::string::npos) return s;
      start = nl;
    }
    return s.substr(start + 1);
  }

  std::mutex mu_;
  std::map<std::string, std::string> names_;
  std::vector<std::pair<std::string, std::string>> failed_;
  std::map<std::string, std::string> output_;
};

class ClientImpl final : public Client {
 public:
  explicit ClientImpl(Address a) : address_(std::move(a)) {}

  errors::Error Connect() {
    if (address_.kind == Address::Kind::kDockerDaemon) {
      auto fd = dockerUpgrade(address_.socketPath, "/grpc", {});
      if (!fd) return fd.error();
      channel_ = grpc::CreateInsecureChannelFromFd("docker", *fd);
    } else {
      // gRPC connects lazily; try the socket first for a clear error.
      auto fd = dialUnix(address_.socketPath);
      if (!fd) return fd.error();
      close(*fd);
      channel_ = grpc::CreateChannel("unix:" + address_.socketPath, grpc::InsecureChannelCredentials());
    }
    stub_ = moby::buildkit::v1::Control::NewStub(channel_);
    return {};
  }

  const Address& address() const override { return address_; }

  Result<SolveResponse> Solve(const Definition& def, const SolveOptions& opts) override {
    if (opts.exports.size() > 1) return errors::New("only one export per solve is supported");
    for (const auto& e : opts.exports) {
      if (e.type != "tar") return strfmt::Errorf("unsupported exporter %q", e.type);
      if (!e.output) return errors::New("tar exporter requires an output");
    }

    auto session = std::make_unique<SessionImpl>(
        newID(), std::make_unique<FileSyncService>(opts.localMounts),
        opts.exports.empty() ? nullptr : std::make_unique<FileSendService>(opts.exports[0].output));
    session->Start();
    if (auto err = openSession(*session)) return strfmt::Errorf("error starting session: %w", err);
    if (opts.onSession) opts.onSession(*session);

    std::string ref = newID();
    FailureLog failures;

    // Progress comes on its own stream, followed beside the solve.
    grpc::ClientContext statusCtx;
    moby::buildkit::v1::StatusRequest sreq;
    sreq.set_ref(ref);
    std::mutex mu;
    std::condition_variable cv;
    bool statusDone = false;
    std::thread statusThread([&] {
      auto reader = stub_->Status(&statusCtx, sreq);
      moby::buildkit::v1::StatusResponse r;
      while (reader->Read(&r)) {
        StatusEvent ev = convertStatus(r);
        failures.Add(ev);
        if (opts.status) opts.status(ev);
      }
      reader->Finish();
      std::lock_guard<std::mutex> l(mu);
      statusDone = true;
      cv.notify_all();
    });

    moby::buildkit::v1::SolveRequest req;
    req.set_ref(ref);
    req.set_session(session->ID());
    for (const auto& op : def.ops) req.mutable_definition()->add_def(op);
    if (!opts.exports.empty()) {
      req.set_exporter(opts.exports[0].type);
      for (const auto& [k, v] : opts.exports[0].attrs) (*req.mutable_exporterattrs())[k] = v;
    }
    grpc::ClientContext solveCtx;
    moby::buildkit::v1::SolveResponse resp;
    grpc::Status st = stub_->Solve(&solveCtx, req, &resp);

    // The engine ends the status stream with the job; do not hang on it.
    {
      std::unique_lock<std::mutex> l(mu);
      if (!cv.wait_for(l, std::chrono::seconds(10), [&] { return statusDone; })) statusCtx.TryCancel();
    }
    statusThread.join();
    session->Close();

    if (!st.ok()) {
      std::string msg = st.error_message();
      if (msg.empty()) msg = strfmt::Sprintf("rpc error: code = %d", int(st.error_code()));
      std::string step = failures.Describe();
      if (!step.empty()) msg += "\n" + step;
      return errors::New(msg);
    }
    SolveResponse out;
    for (const auto& [k, v] : resp.exporterresponse()) out.exporterResponse[k] = v;
    return out;
  }

 private:
  errors::Error openSession(SessionImpl& s) {
    std::vector<std::pair<std::string, std::string>> headers = {
        {"X-Docker-Expose-Session-Uuid", s.ID()},
        {"X-Docker-Expose-Session-Name", "kr"},
        {"X-Docker-Expose-Session-Sharedkey", s.ID()},
    };
    for (const auto& m : s.Methods()) headers.emplace_back("X-Docker-Expose-Session-Grpc-Method", m);
    if (address_.kind == Address::Kind::kDockerDaemon) {
      auto fd = dockerUpgrade(address_.socketPath, "/session", headers);
      if (!fd) return fd.error();
      s.ServeFd(*fd);
      return {};
    }
    return bridgeSession(s, headers);
  }

  // A standalone engine carries the session inside its Control.Session stream:
  // the bytes of that stream are bridged to a socket pair whose other end the
  // session's server reads.
  errors::Error bridgeSession(SessionImpl& s, const std::vector<std::pair<std::string, std::string>>& headers) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
      return strfmt::Errorf("socketpair: %s", errnoText(errno));
    }
    auto ctx = std::make_shared<grpc::ClientContext>();
    for (const auto& [k, v] : headers) {
      ctx->AddMetadata(text::ToLowerASCII(k), v);
    }
    std::shared_ptr<grpc::ClientReaderWriter<moby::buildkit::v1::BytesMessage, moby::buildkit::v1::BytesMessage>>
        stream = stub_->Session(ctx.get());
    int local = sv[1];
    int flags = fcntl(sv[0], F_GETFL);
    fcntl(sv[0], F_SETFL, flags | O_NONBLOCK);
    s.ServeFd(sv[0]);
    auto up = std::make_shared<std::thread>([stream, local] {
      std::string buf(kChunk, '\0');
      while (true) {
        ssize_t n = read(local, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        moby::buildkit::v1::BytesMessage m;
        m.set_data(buf.data(), static_cast<size_t>(n));
        if (!stream->Write(m)) break;
      }
      stream->WritesDone();
    });
    auto down = std::make_shared<std::thread>([stream, local] {
      moby::buildkit::v1::BytesMessage m;
      while (stream->Read(&m)) {
        if (!writeAll(local, m.data())) break;
      }
      shutdown(local, SHUT_WR);
    });
    s.SetBridgeStop([ctx, up, down, local] {
      ctx->TryCancel();
      shutdown(local, SHUT_RDWR);
      up->join();
      down->join();
      close(local);
    });
    return {};
  }

  Address address_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<moby::buildkit::v1::Control::Stub> stub_;
};

}  // namespace

}  // namespace buildkit

// The module's one entry (see engine.h).
extern "C" __attribute__((visibility("default"))) void kr_buildkit_engine_connect(
    const buildkit::Address* address, Result<std::unique_ptr<buildkit::Client>>* out) {
  auto c = std::make_unique<buildkit::ClientImpl>(*address);
  if (auto err = c->Connect()) {
    *out = err;
    return;
  }
  *out = std::unique_ptr<buildkit::Client>(std::move(c));
}
