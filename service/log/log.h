// The service logger of the cluster client and the cluster operations
// library: the CLI logger's sibling (same records, copies, key/value
// flattening, file appending and writer) with a compact header
// ("I0604 10:15:30.123456 client.go:42] "), no type indicators, no threshold
// by default, and an optional audit file that takes every level.
//
//   svclog::V(6).Info("connection refused, retrying");
//
// Namespace svclog (a namespace called log would clash with ::log of <cmath>).
// The process-wide writer is guarded by a mutex.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/log/log.h"

namespace svclog {

using clilog::KeyValues;
using clilog::Message;
using clilog::Threshold;

// The CLI logger's writer: the audit file at every level, the log file up to
// this logger's own maximum log-file verbosity, and the body alone on the
// console (OUTPUT on standard output, the rest on standard error) when enabled
// and not quiet.
using clilog::Writer;

std::shared_ptr<Writer> NewWriter();
Writer& DefaultWriter();
int32_t MaxLogFileVerbosity();

// The header of a line: type letter, local month/day, time with microseconds,
// caller: "%c%02d%02d %02d:%02d:%02d.%06d %s:%d] ".
std::string Header(std::string_view logType, const char* file, int line);

// The CLI logger's record and operations (no Errorf, Success or Successf);
// Print writes the message alone under the compact header.
class Logger : public clilog::LoggerRecord<Logger> {
 public:
  Logger() = default;

  void Print(Message msg, const errors::Error& err, std::string_view logType, const KeyValues& kv) const;
};
using LoggerImpl = Logger;

// The process-wide logger: no threshold, level 0.
Logger& DefaultLogger();

template <typename... KV>
void Info(Message msg, const KV&... kv) {
  DefaultLogger().Print(msg, {}, clilog::LogTypeINFO, clilog::detail::keyValues(kv...));
}
template <typename... A>
void Infof(Message format, const A&... args) {
  DefaultLogger().Infof(format, args...);
}
inline Logger V(int32_t level) { return DefaultLogger().V(level); }

}  // namespace svclog
