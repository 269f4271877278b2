// The service logger of the cluster client and the cluster operations
// library: the CLI logger's sibling (same records, copies, key/value
// flattening and file appending) with a compact header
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

class Writer {
 public:
  virtual ~Writer() = default;
  virtual void QuietMode(bool quiet) = 0;
  virtual void SetAuditLog(std::string path) = 0;
  virtual void SetFile(std::string path) = 0;
  virtual void SetVerbosity(int32_t verbosity) = 0;
  // Audit file at every level; log file up to the maximum log-file verbosity; the body alone on the console (OUTPUT on standard
  // output, the rest on standard error) when enabled and not quiet.
  virtual std::pair<size_t, errors::Error> Write(std::string_view header, std::string_view body, bool enabled,
                                                 int32_t level, std::string_view logType) = 0;
};

std::shared_ptr<Writer> NewWriter();
Writer& DefaultWriter();
int32_t MaxLogFileVerbosity();

// Writes the bytes to standard error.
void ForceWriteToStdErr(std::string_view bytes);

// The header of a line: type letter, local month/day, time with microseconds,
// caller: "%c%02d%02d %02d:%02d:%02d.%06d %s:%d] ".
std::string Header(std::string_view logType, const char* file, int line);

class Logger {
 public:
  Logger() = default;

  Logger Clone() const { return *this; }
  Logger CloneWithLevel(int32_t level) const { return V(level); }
  bool Enabled() const;
  template <typename... KV>
  void Error(const errors::Error& err, Message msg, const KV&... kv) const {
    Print(msg, err, clilog::LogTypeERROR, clilog::detail::keyValues(kv...));
  }
  template <typename... KV>
  [[noreturn]] void Fatal(const errors::Error& err, Message msg, const KV&... kv) const {
    Print(msg, err, clilog::LogTypeERROR, clilog::detail::keyValues(kv...));
    exitProcess();
  }
  template <typename... KV>
  void Info(Message msg, const KV&... kv) const {
    Print(msg, {}, clilog::LogTypeINFO, clilog::detail::keyValues(kv...));
  }
  template <typename... A>
  void Infof(Message format, const A&... args) const {
    printf(format, clilog::LogTypeINFO, clilog::detail::keyValues(args...));
  }
  template <typename... A>
  void Outputf(Message format, const A&... args) const {
    printf(format, clilog::LogTypeOUTPUT, clilog::detail::keyValues(args...));
  }
  void Print(Message msg, const errors::Error& err, std::string_view logType, const KeyValues& kv) const;
  void SetThreshold(Threshold threshold) { threshold_ = std::move(threshold); }
  Logger V(int32_t level) const;
  template <typename... KV>
  void Warning(Message msg, const KV&... kv) const {
    Print(msg, {}, clilog::LogTypeWARN, clilog::detail::keyValues(kv...));
  }
  template <typename... A>
  void Warningf(Message format, const A&... args) const {
    printf(format, clilog::LogTypeWARN, clilog::detail::keyValues(args...));
  }
  // Kept for wrappers; the call site is taken where the message is written.
  Logger WithCallDepth(int depth) const;
  Logger WithName(std::string_view name) const;
  template <typename... KV>
  Logger WithValues(const KV&... kv) const {
    return withValues(clilog::detail::keyValues(kv...));
  }

  int32_t level() const { return level_; }
  const std::string& prefix() const { return prefix_; }

 private:
  void printf(const Message& format, std::string_view logType, const KeyValues& args) const;
  Logger withValues(const KeyValues& kv) const;
  [[noreturn]] static void exitProcess();

  Threshold threshold_;
  int32_t level_ = 0;
  std::string prefix_;
  KeyValues values_;
  int callDepth_ = 0;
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
