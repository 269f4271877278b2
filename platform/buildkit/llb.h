// Build states: immutable descriptions of a file system, each derived from
// others by one operation (image or local source, make directory, make file,
// remove, copy, command execution), marshalled into the definition the build
// engine solves. Nothing runs until a definition is solved (see client.h).
//
//   auto base = buildkit::State::Image("127.0.0.1:5000/base/ubuntu:22.04");
//   auto st = base.Mkdir("/opt", 0755)
//                 .Mkfile("/opt/hello.sh", 0755, "#!/bin/sh\necho hi\n", buildkit::Owner{})
//                 .Run("sh -c 'echo done > /opt/done'");
//   Result<buildkit::Definition> def = st.Marshal();
//
// States share their history: deriving a new state never changes the old one,
// and a state used twice appears once in the definition. The same graph always
// marshals to the same bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/errors/error.h"
#include "platform/errors/result.h"

namespace buildkit {

struct Platform {
  std::string os = "linux";
  std::string architecture = "amd64";
};

// linux/amd64, the platform every image here is built for.
Platform LinuxAmd64();

// Numeric owner of a file made by Mkfile or Mkdir; the default is root.
struct Owner {
  uint32_t uid = 0;
  uint32_t gid = 0;
};

// Network of a command execution. kNone needs nothing from the engine's host;
// kSandbox is the engine's default network (a bridge), kHost the host's.
enum class NetworkMode { kSandbox, kHost, kNone };

struct LocalOptions {
  // Patterns as the engine's file-sync reads them ("*.tar", "files/*"): a
  // path is taken when it or one of its parent folders matches.
  std::vector<std::string> includePatterns;
  std::vector<std::string> excludePatterns;
};

struct CopyOptions {
  // With a folder as source, copy what it holds rather than the folder.
  bool dirContentsOnly = false;
  // Create missing parent folders of the destination.
  bool createDestPath = false;
  bool followSymlinks = false;
};

struct ExecOptions {
  NetworkMode network = NetworkMode::kNone;
  // "KEY=VALUE" entries; PATH gets the usual default when not given.
  std::vector<std::string> env;
};

// The marshalled graph: the operations, inputs before their users, the last
// entry naming the result.
struct Definition {
  std::vector<std::string> ops;
  // The definition message itself (what a solve request carries).
  std::string Serialize() const;
  // "sha256:<hex>" of each operation, in order.
  std::vector<std::string> Digests() const;
};

class State {
 public:
  // The empty file system.
  State() = default;

  // The root file system of an OCI image ("name:tag", "host:port/name@sha256:...").
  static State Image(const std::string& reference);
  // A local folder the client hands over at solve time under `name`.
  static State Local(const std::string& name, LocalOptions opts = {});
  // Several states laid over each other in order: where two hold the same path,
  // the later one wins; everything else of each stays. The engine has no merge
  // operation of its own, so this is the first state with the contents of each
  // later one copied onto it.
  static State Merge(const std::vector<State>& states);

  // A folder with the given permission bits; its parent must exist unless
  // makeParents. Paths are absolute or relative to "/".
  State Mkdir(const std::string& path, uint32_t mode, bool makeParents = false,
              std::optional<Owner> owner = std::nullopt) const;
  // A file holding `data`, owned by `owner` when given (else by the process
  // that the engine runs the operation as, which is root too).
  State Mkfile(const std::string& path, uint32_t mode, std::string data,
               std::optional<Owner> owner = std::nullopt) const;
  State Rm(const std::string& path, bool allowNotFound = false) const;
  // `src` of `from` copied to `dest` here.
  State Copy(const State& from, const std::string& src, const std::string& dest, CopyOptions opts = {}) const;
  // Runs a command line split into words by shell quoting rules (it is not run
  // by a shell unless its first word is one). A line that does not split
  // (an open quote) makes Marshal fail.
  State Run(const std::string& commandLine, ExecOptions opts = {}) const;
  State RunArgs(std::vector<std::string> args, ExecOptions opts = {}) const;

  bool IsScratch() const { return node_ == nullptr; }

  Result<Definition> Marshal(const Platform& platform = LinuxAmd64()) const;

  struct Node;  // defined in llb.cc
  const std::shared_ptr<const Node>& node() const { return node_; }

 private:
  explicit State(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  State derive(Node node) const;
  std::shared_ptr<const Node> node_;
};

// Splits a command line into words: blanks separate words, '…' keeps its text
// as is, "…" and a backslash outside quotes escape the next character, and a
// word starting with # begins a comment that runs to the end of the line.
Result<std::vector<std::string>> SplitShellWords(const std::string& line);

}  // namespace buildkit
