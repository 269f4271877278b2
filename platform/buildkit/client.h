// The build engine's client: solves a definition (see llb.h) on the engine,
// serving the local folders the graph names and receiving the exported result,
// with the engine's progress events handed to a callback.
//
//   auto c = buildkit::NewClient();                  // the default address
//   if (!c) return c.error();
//   buildkit::SolveOptions opt;
//   opt.localMounts["src"] = buildkit::NewFS(".");
//   opt.exports.push_back({.type = "tar", .attrs = {{"dest", "out.tar"}}, .output = fileWriter});
//   auto res = (*c)->Solve(*def, opt);
//
// Addresses (BUILDKIT_HOST or the default chain, see DefaultAddress):
//   unix:///run/buildkit/buildkitd.sock            a standalone engine
//   docker-daemon://unix:///var/run/docker.sock    the engine inside a docker daemon,
//                                                  reached through its /grpc and
//                                                  /session endpoints
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/buildkit/llb.h"
#include "platform/errors/error.h"
#include "platform/errors/result.h"

namespace buildkit {

// ---------------------------------------------------------------- addresses

inline constexpr const char* kStandaloneSocket = "/run/buildkit/buildkitd.sock";
inline constexpr const char* kDockerSocket = "/var/run/docker.sock";

struct Address {
  enum class Kind { kStandalone, kDockerDaemon };
  Kind kind = Kind::kStandalone;
  std::string socketPath;
  std::string String() const;
};

// "unix:///path" (a standalone engine) or "docker-daemon://unix:///path" (the
// engine embedded in the docker daemon listening on that socket).
Result<Address> ParseAddress(std::string_view text);

// ---------------------------------------------------------------- local folders

// A view of a local folder: the entries under `root` that pass the patterns.
// Patterns match a path relative to the root, with "*" and "?" not crossing
// "/"; an entry is excluded when it or a parent folder matches an exclude
// pattern, and, with include patterns, taken only when it or a parent folder
// matches one (the folders leading to it come along).
struct FS {
  std::string root;
  // Each set of include patterns must let a path through (a view filtered
  // twice keeps both sets).
  std::vector<std::vector<std::string>> includeSets;
  std::vector<std::string> excludePatterns;
};

Result<FS> NewFS(const std::string& root);
// A narrower view: what passes both this view and the new patterns.
FS FilterFS(FS fs, std::vector<std::string> includePatterns, std::vector<std::string> excludePatterns);
// True when the relative path passes the view's patterns (see FS).
bool PathMatches(const std::string& pattern, const std::string& relPath);

// One entry of a walked view, as the file-sync protocol sends it.
struct FSEntry {
  std::string path;      // relative, "/"-separated
  uint32_t goMode = 0;   // permission bits plus Go's type bits (directory 1<<31, symlink 1<<27)
  uint32_t uid = 0, gid = 0;
  int64_t size = 0;
  int64_t modTimeNanos = 0;
  std::string linkname;
  bool regular = false;
};

// The view's entries in the order the engine expects: depth first, names in
// byte order, folders before what they hold. Extra patterns (from the engine's
// request) narrow it further.
Result<std::vector<FSEntry>> WalkFS(const FS& fs, const std::vector<std::string>& extraInclude = {},
                                    const std::vector<std::string>& extraExclude = {});

// ---------------------------------------------------------------- progress

struct VertexEvent {
  std::string digest;
  std::string name;
  bool cached = false;
  bool started = false;
  bool completed = false;
  std::chrono::system_clock::time_point startedAt{}, completedAt{};
  std::string error;
};

struct VertexProgress {
  std::string vertex;
  std::string id;
  int64_t current = 0, total = 0;
  bool completed = false;
};

struct VertexLogEvent {
  std::string vertex;
  int64_t stream = 1;
  std::string data;
};

// One message of the engine's status stream.
struct StatusEvent {
  std::vector<VertexEvent> vertexes;
  std::vector<VertexProgress> statuses;
  std::vector<VertexLogEvent> logs;
};

using StatusFunc = std::function<void(const StatusEvent&)>;

// ---------------------------------------------------------------- solving

// Receives the exported bytes in order.
using OutputFunc = std::function<errors::Error(std::string_view chunk)>;

struct ExportEntry {
  std::string type;  // "tar"
  std::map<std::string, std::string> attrs;
  OutputFunc output;
};

struct SolveOptions {
  std::map<std::string, FS> localMounts;
  std::vector<ExportEntry> exports;  // at most one
  StatusFunc status;                 // optional; called from another thread
  // Called once the session is up (tests use it to drop the session).
  std::function<void(class Session&)> onSession;
};

struct SolveResponse {
  std::map<std::string, std::string> exporterResponse;
};

// The client's side of the engine's session: the services the engine calls
// back while it solves.
class Session {
 public:
  virtual ~Session() = default;
  virtual const std::string& ID() const = 0;
  // Ends the session at once, as if the connection had dropped.
  virtual void Close() = 0;
};

class Client {
 public:
  virtual ~Client() = default;
  virtual const Address& address() const = 0;
  virtual Result<SolveResponse> Solve(const Definition& def, const SolveOptions& opts) = 0;
};

// The address to use when none is given: BUILDKIT_HOST when set; otherwise the
// standalone engine's socket when it exists; otherwise the docker daemon's
// socket (DOCKER_HOST when it names a unix socket, else /var/run/docker.sock).
struct DefaultAddressChoice {
  Address address;
  std::string origin;  // how it was chosen, for error messages
};
Result<DefaultAddressChoice> DefaultAddress();

// Connects to the engine at the default address; an unreachable engine fails
// with one error naming what was tried.
Result<std::unique_ptr<Client>> NewClient();
Result<std::unique_ptr<Client>> NewClient(const Address& address);

}  // namespace buildkit
