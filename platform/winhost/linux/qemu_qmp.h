// A small client of QEMU's machine protocol (QMP) over a Unix socket: one
// connection per call, capabilities negotiated, one command, its answer.
//
//   auto r = winhost::qemu::QMPExecute(dirFd, "qmp.sock", "query-status");
//   if (r) std::string status = (*r)["status"];
#pragma once

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/errors/result.h"

namespace winhost::qemu {

// Runs `command` (with `arguments` when not null) on the QMP socket `name`
// inside the folder open as `dirFd` (reached through /proc/self/fd, so that
// deep folders are not held back by the 107-byte limit of socket paths) and
// returns the "return" member of the answer. Events are skipped; an "error"
// answer fails with its description. Each read or write gives up after
// `ioTimeout` of real time: it guards against a wedged peer, it is not a wait
// of the machine's life cycle.
Result<nlohmann::json> QMPExecute(int dirFd, const std::string& name, const std::string& command,
                                  const nlohmann::json& arguments = nullptr,
                                  std::chrono::milliseconds ioTimeout = std::chrono::seconds(5));

}  // namespace winhost::qemu
