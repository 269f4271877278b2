// The CLI logger: user-facing progress, warnings and errors in the host tool's
// style. Each message gets a type indicator ("[i] ", "[!] ", "[x] ", "[ok] "),
// key/value pairs are appended as key=<JSON value>, console output is filtered
// by a verbosity threshold (WOX_CLI_LOG_LEVEL, default 3), and every line can
// also be appended with a timestamp header to a log file and an audit file.
//
//   clilog::Info("done", "count", 2, "name", "x");     // [i] done count=2 name="x"
//   clilog::V(4).Warning("slow");                       // shown only with a threshold >= 4
//
// The namespace is clilog: a namespace called log would clash with ::log of <cmath>.
// The process-wide writer is guarded by a mutex, so several threads may log.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors/error.h"
#include "platform/errors/result.h"
#include "platform/strfmt/strfmt.h"

namespace clilog {

inline constexpr std::string_view LogTypeINFO = "INFO";
inline constexpr std::string_view LogTypeWARN = "WARN";
inline constexpr std::string_view LogTypeERROR = "ERROR";
inline constexpr std::string_view LogTypeSUCCESS = "SUCCESS";
inline constexpr std::string_view LogTypeOUTPUT = "OUTPUT";

// "[i] ", "[!] ", "[x] ", "[ok] " for INFO, WARN, ERROR, SUCCESS; "" otherwise.
std::string GetLogTypeIndicator(std::string_view logType);

// The place a log call was written, captured through default arguments so
// that callers write plain texts: Info("message").
struct Message {
  Message(const char* t, const char* f = __builtin_FILE(), int l = __builtin_LINE())  // NOLINT
      : text(t ? t : ""), file(f), line(l) {}
  Message(const std::string& t, const char* f = __builtin_FILE(), int l = __builtin_LINE())  // NOLINT
      : text(t), file(f), line(l) {}
  Message(std::string_view t, const char* f = __builtin_FILE(), int l = __builtin_LINE())  // NOLINT
      : text(t), file(f), line(l) {}
  std::string_view text;
  const char* file;
  int line;
};

// A shared verbosity threshold; null means "show everything".
using Threshold = std::shared_ptr<std::atomic<int32_t>>;

// Key/value lists are lists of strfmt::Arg (any value strfmt can print).
using KeyValues = std::vector<strfmt::Arg>;

namespace detail {
template <typename T>
strfmt::Arg toArg(const T& v) {
  using strfmt::ToArg;
  return ToArg(v);
}
template <typename... KV>
KeyValues keyValues(const KV&... kv) {
  return KeyValues{toArg(kv)...};
}
}  // namespace detail

class Writer {
 public:
  virtual ~Writer() = default;
  virtual void QuietMode(bool quiet) = 0;
  virtual void SetAuditLog(std::string path) = 0;
  virtual void SetFile(std::string path) = 0;
  // Null restores the process's standard error / output.
  virtual void SetStderr(std::ostream* out) = 0;
  virtual void SetStdout(std::ostream* out) = 0;
  // Sets the writer's verbosity and raises the maximum log-file verbosity to it.
  virtual void SetVerbosity(int32_t verbosity) = 0;
  virtual void ShowTimestamp(bool show) = 0;
  // Appends header+body to the audit file (level < 9) and the log file (level
  // not above the maximum log-file verbosity), and shows the body (or the full
  // line with timestamps on, type not OUTPUT) on the console when enabled and
  // not quiet: OUTPUT on standard output, the rest on standard error.
  // Returns the length of the console text.
  virtual std::pair<size_t, errors::Error> Write(std::string_view header, std::string_view body, bool enabled,
                                                 int32_t level, std::string_view logType) = 0;
};

// A writer with every field empty.
std::shared_ptr<Writer> NewWriter();

// The process-wide writer the loggers write through.
Writer& DefaultWriter();

// The maximum verbosity of lines appended to the log file (4 unless raised).
int32_t MaxLogFileVerbosity();

class Logger {
 public:
  Logger() = default;

  Logger Clone() const { return *this; }
  Logger CloneWithLevel(int32_t level) const { return V(level); }
  // True when the threshold is null or at least this logger's level.
  bool Enabled() const;

  template <typename... KV>
  void Error(const errors::Error& err, Message msg, const KV&... kv) const {
    Print(msg, err, LogTypeERROR, detail::keyValues(kv...));
  }
  template <typename... A>
  void Errorf(Message format, const A&... args) const {
    printf(format, LogTypeERROR, detail::keyValues(args...));
  }
  // Error, then ends the process with status 1.
  template <typename... KV>
  [[noreturn]] void Fatal(const errors::Error& err, Message msg, const KV&... kv) const {
    Print(msg, err, LogTypeERROR, detail::keyValues(kv...));
    exitProcess();
  }
  template <typename... KV>
  void Info(Message msg, const KV&... kv) const {
    Print(msg, {}, LogTypeINFO, detail::keyValues(kv...));
  }
  template <typename... A>
  void Infof(Message format, const A&... args) const {
    printf(format, LogTypeINFO, detail::keyValues(args...));
  }
  template <typename... A>
  void Outputf(Message format, const A&... args) const {
    printf(format, LogTypeOUTPUT, detail::keyValues(args...));
  }
  void Print(Message msg, const errors::Error& err, std::string_view logType, const KeyValues& kv) const;
  void SetThreshold(Threshold threshold) { threshold_ = std::move(threshold); }
  template <typename... KV>
  void Success(Message msg, const KV&... kv) const {
    Print(msg, {}, LogTypeSUCCESS, detail::keyValues(kv...));
  }
  template <typename... A>
  void Successf(Message format, const A&... args) const {
    printf(format, LogTypeSUCCESS, detail::keyValues(args...));
  }
  Logger V(int32_t level) const;
  template <typename... KV>
  void Warning(Message msg, const KV&... kv) const {
    Print(msg, {}, LogTypeWARN, detail::keyValues(kv...));
  }
  template <typename... A>
  void Warningf(Message format, const A&... args) const {
    printf(format, LogTypeWARN, detail::keyValues(args...));
  }
  // Kept for callers that wrap the logger; the call site is taken where the
  // message text is written, so the depth does not move it.
  Logger WithCallDepth(int depth) const;
  // A copy whose prefix is "<old>/<name>" (just the name when there was none).
  Logger WithName(std::string_view name) const;
  template <typename... KV>
  Logger WithValues(const KV&... kv) const {
    return withValues(detail::keyValues(kv...));
  }
  // A copy that puts "[file:line] " in the header.
  Logger WithCaller(bool show) const;

  const Threshold& threshold() const { return threshold_; }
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
  bool showCaller_ = false;
};
using LoggerImpl = Logger;

// A logger whose threshold is a new value read from WOX_CLI_LOG_LEVEL.
Logger NewLogger();

// The threshold rule: a decimal number fitting in 32 unsigned bits is taken
// (values above the int32 range show everything); any other non-empty text
// writes `invalid value "<text>" for WOX_CLI_LOG_LEVEL` to `errOut` and gives
// the default 3, as does an empty text.
int32_t ParseThreshold(std::string_view text, std::ostream& errOut);

// Creates the default logger now (reading WOX_CLI_LOG_LEVEL and reporting an
// invalid value); later calls do nothing. The program calls it at start.
void Initialize();
Logger& DefaultLogger();

// Package-level shortcuts on the default logger.
template <typename... KV>
void Info(Message msg, const KV&... kv) {
  DefaultLogger().Print(msg, {}, LogTypeINFO, detail::keyValues(kv...));
}
template <typename... A>
void Infof(Message format, const A&... args) {
  DefaultLogger().Infof(format, args...);
}
template <typename... KV>
void Warning(Message msg, const KV&... kv) {
  DefaultLogger().Print(msg, {}, LogTypeWARN, detail::keyValues(kv...));
}
template <typename... A>
void Warningf(Message format, const A&... args) {
  DefaultLogger().Warningf(format, args...);
}
template <typename... KV>
void Success(Message msg, const KV&... kv) {
  DefaultLogger().Print(msg, {}, LogTypeSUCCESS, detail::keyValues(kv...));
}
template <typename... A>
void Successf(Message format, const A&... args) {
  DefaultLogger().Successf(format, args...);
}
template <typename... KV>
void Error(const errors::Error& err, Message msg, const KV&... kv) {
  DefaultLogger().Print(msg, err, LogTypeERROR, detail::keyValues(kv...));
}
template <typename... A>
void Errorf(Message format, const A&... args) {
  DefaultLogger().Errorf(format, args...);
}
template <typename... A>
void Outputf(Message format, const A&... args) {
  DefaultLogger().Outputf(format, args...);
}
inline Logger V(int32_t level) { return DefaultLogger().V(level); }

// ---- Shared with the service logger ---------------------------------------------------

// Flattens a prefix and key/value pairs into one line: "[prefix] " (when
// set), the "msg" text, ": " and the "error" text, then " key=<JSON>" for the
// other keys in first-appearance order (last value wins), and a line break.
Result<std::string> Flatten(std::string_view prefix, const KeyValues& kv);

// Appends one line to a file (0600), creating its directory first. On failure
// one line goes to standard error and the process ends with status 1.
void AppendToFile(const std::string& path, std::string_view line);

// The file name of a source path, without directories.
std::string_view BaseName(std::string_view path);

}  // namespace clilog
