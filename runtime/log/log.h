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
#include <cstdlib>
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

// Where a writer's file copies go, for a logger with rules of its own (the
// service logger): the audit file takes the levels below `auditBelow`, the
// log file those up to `*maxLogFileVerbosity` (MaxLogFileVerbosity()'s when
// null), which SetVerbosity raises. The CLI logger's writers take levels below 9.
struct WriterPolicy {
  int32_t auditBelow = 9;
  std::atomic<int32_t>* maxLogFileVerbosity = nullptr;
};
std::shared_ptr<Writer> NewWriter(WriterPolicy policy);

// The process-wide writer the loggers write through.
Writer& DefaultWriter();

// The maximum verbosity of lines appended to the log file (4 unless raised).
int32_t MaxLogFileVerbosity();

// The record both leveled loggers keep (this CLI logger and the service
// logger) with the operations they share: copies with another level, prefix,
// values or call depth, and the message calls. `L` is the logger itself; it
// provides Print(message, error, type, key/values).
template <typename L>
class LoggerRecord {
 public:
  L Clone() const { return self(); }
  L CloneWithLevel(int32_t level) const { return V(level); }
  // True when the threshold is null or at least this logger's level.
  bool Enabled() const { return !threshold_ || threshold_->load() >= level_; }

  template <typename... KV>
  void Error(const errors::Error& err, Message msg, const KV&... kv) const {
    self().Print(msg, err, LogTypeERROR, detail::keyValues(kv...));
  }
  // Error, then ends the process with status 1.
  template <typename... KV>
  [[noreturn]] void Fatal(const errors::Error& err, Message msg, const KV&... kv) const {
    self().Print(msg, err, LogTypeERROR, detail::keyValues(kv...));
    std::exit(1);
  }
  template <typename... KV>
  void Info(Message msg, const KV&... kv) const {
    self().Print(msg, {}, LogTypeINFO, detail::keyValues(kv...));
  }
  template <typename... A>
  void Infof(Message format, const A&... args) const {
    printf(format, LogTypeINFO, detail::keyValues(args...));
  }
  template <typename... A>
  void Outputf(Message format, const A&... args) const {
    printf(format, LogTypeOUTPUT, detail::keyValues(args...));
  }
  void SetThreshold(Threshold threshold) { threshold_ = std::move(threshold); }
  L V(int32_t level) const {
    L l = self();
    l.level_ = level;
    return l;
  }
  template <typename... KV>
  void Warning(Message msg, const KV&... kv) const {
    self().Print(msg, {}, LogTypeWARN, detail::keyValues(kv...));
  }
  template <typename... A>
  void Warningf(Message format, const A&... args) const {
    printf(format, LogTypeWARN, detail::keyValues(args...));
  }
  // Kept for callers that wrap the logger; the call site is taken where the
  // message text is written, so the depth does not move it.
  L WithCallDepth(int depth) const {
    L l = self();
    l.callDepth_ = depth;
    return l;
  }
  // A copy whose prefix is "<old>/<name>" (just the name when there was none).
  L WithName(std::string_view name) const {
    L l = self();
    l.prefix_ = prefix_.empty() ? std::string(name) : prefix_ + "/" + std::string(name);
    return l;
  }
  template <typename... KV>
  L WithValues(const KV&... kv) const {
    L l = self();
    KeyValues add = detail::keyValues(kv...);
    l.values_.insert(l.values_.end(), add.begin(), add.end());
    return l;
  }

  const Threshold& threshold() const { return threshold_; }
  int32_t level() const { return level_; }
  const std::string& prefix() const { return prefix_; }

 protected:
  // The key/values of one message: the logger's, the call's, then "msg" with
  // `text` and, when set, "error".
  KeyValues pairs(std::string text, const errors::Error& err, const KeyValues& kv) const {
    KeyValues all;
    all.reserve(values_.size() + kv.size() + 4);
    all.insert(all.end(), values_.begin(), values_.end());
    all.insert(all.end(), kv.begin(), kv.end());
    all.push_back(strfmt::Arg::String("msg"));
    all.push_back(strfmt::Arg::String(std::move(text)));
    if (err) {
      all.push_back(strfmt::Arg::String("error"));
      all.push_back(strfmt::Arg::Err(err));
    }
    return all;
  }
  // Flattens the pairs and hands the line to `writer`; pairs that cannot be
  // flattened give a warning line with the reason instead.
  template <typename W>
  void writeLine(W& writer, std::string_view header, const KeyValues& all, std::string_view logType) const;
  void printf(const Message& format, std::string_view logType, const KeyValues& args) const {
    std::string text = strfmt::Format(format.text, args);
    self().Print(Message(std::string_view(text), format.file, format.line), {}, logType, {});
  }

 private:
  const L& self() const { return static_cast<const L&>(*this); }

  Threshold threshold_;
  int32_t level_ = 0;
  std::string prefix_;
  KeyValues values_;
  int callDepth_ = 0;
};

class Logger : public LoggerRecord<Logger> {
 public:
  Logger() = default;

  template <typename... A>
  void Errorf(Message format, const A&... args) const {
    printf(format, LogTypeERROR, detail::keyValues(args...));
  }
  void Print(Message msg, const errors::Error& err, std::string_view logType, const KeyValues& kv) const;
  template <typename... KV>
  void Success(Message msg, const KV&... kv) const {
    Print(msg, {}, LogTypeSUCCESS, detail::keyValues(kv...));
  }
  template <typename... A>
  void Successf(Message format, const A&... args) const {
    printf(format, LogTypeSUCCESS, detail::keyValues(args...));
  }
  // A copy that puts "[file:line] " in the header.
  Logger WithCaller(bool show) const;

 private:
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

template <typename L>
template <typename W>
void LoggerRecord<L>::writeLine(W& writer, std::string_view header, const KeyValues& all, std::string_view logType) const {
  auto body = Flatten(prefix_, all);
  if (!body) {
    writer.Write("", body.error().Message() + "\n", Enabled(), 0, LogTypeWARN);
    return;
  }
  writer.Write(header, *body, Enabled(), level_, logType);
}

// Appends one line to a file (0600), creating its directory first. On failure
// one line goes to standard error and the process ends with status 1.
void AppendToFile(const std::string& path, std::string_view line);

// The file name of a source path, without directories.
std::string_view BaseName(std::string_view path);

}  // namespace clilog
