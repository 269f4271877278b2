// Structured key-value logging: records with a time, a level, a message and
// attributes, written by a text handler (`time=… level=INFO msg=… k=v`) or a
// JSON handler (one object per line), behind one process-wide default logger.
//
//   slog::SetDefault(slog::Logger(std::make_shared<slog::TextHandler>(
//       slog::StdoutWriter(), slog::HandlerOptions{.level = slog::LevelDebug})));
//   slog::Info("Starting image baking process", slog::String("image", name));
//
// Before SetDefault, the default logger writes `2006/01/02 15:04:05 INFO msg k=v`
// lines to standard error and drops records below INFO.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors/error.h"
#include "platform/errors/result.h"

namespace slog {

// A level is a signed integer; the named levels are four apart so that offsets
// between them stay distinct (WARN+2 is 6).
using Level = int64_t;
inline constexpr Level LevelDebug = -4;
inline constexpr Level LevelInfo = 0;
inline constexpr Level LevelWarn = 4;
inline constexpr Level LevelError = 8;

// "DEBUG", "INFO+2", "WARN-1" (relative to the nearest named level below).
std::string LevelString(Level level);

// Parses a level name in any letter case, optionally followed by a signed decimal
// offset ("warn", "Error+2", "INFO-1"). The error reads
// `slog: level string "<input>": unknown name`.
Result<Level> ParseLevel(std::string_view text);

using TimePoint = std::chrono::system_clock::time_point;

// An attribute value of one of the kinds the program logs.
class Value {
 public:
  enum class Kind { String, Int, Uint, Float, Bool, Duration, Time, Error };

  Value() = default;
  static Value String(std::string s);
  static Value Int(int64_t v);
  static Value Uint(uint64_t v);
  static Value Float(double v);
  static Value Bool(bool b);
  static Value Duration(std::chrono::nanoseconds d);
  static Value Time(TimePoint t);
  // A success value prints as <nil>.
  static Value Err(const errors::Error& e);

  Kind kind() const { return kind_; }
  const std::string& str() const { return s_; }
  int64_t i() const { return i_; }
  uint64_t u() const { return u_; }
  double f() const { return f_; }
  bool b() const { return b_; }
  TimePoint time() const { return t_; }

 private:
  Kind kind_ = Kind::String;
  std::string s_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  bool b_ = false;
  TimePoint t_{};
};

struct Attr {
  std::string key;
  Value value;
};

Attr String(std::string key, std::string value);
Attr Int(std::string key, int64_t value);
Attr Uint(std::string key, uint64_t value);
Attr Float(std::string key, double value);
Attr Bool(std::string key, bool value);
Attr Duration(std::string key, std::chrono::nanoseconds value);
Attr Time(std::string key, TimePoint value);
Attr Err(std::string key, const errors::Error& value);

struct Record {
  TimePoint time{};  // the zero time point leaves the time out
  Level level = LevelInfo;
  std::string message;
  std::vector<Attr> attrs;
};

// Where formatted lines go. Each line is handed over in one Write call.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual void Write(std::string_view line) = 0;
};

// Writes to a file descriptor, closing it on destruction when it owns it.
// A logger cannot report its own write failures; the first one is kept for
// whoever can (the program's entry checks standard output before it exits).
class FdWriter : public Writer {
 public:
  FdWriter(int fd, bool owned) : fd_(fd), owned_(owned) {}
  ~FdWriter() override;
  FdWriter(const FdWriter&) = delete;
  FdWriter& operator=(const FdWriter&) = delete;
  void Write(std::string_view line) override;
  // The errno of the first failed write, or 0.
  int FirstErrno() const { return firstErrno_.load(); }

 private:
  int fd_;
  bool owned_;
  std::atomic<int> firstErrno_{0};
};

std::shared_ptr<Writer> StdoutWriter();
std::shared_ptr<Writer> StderrWriter();

struct HandlerOptions {
  Level level = LevelInfo;  // records below it are dropped
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool Enabled(Level level) const = 0;
  virtual void Handle(const Record& record) = 0;
};

// A handler that writes one line per record, made by `format`, under a lock.
class LineHandler : public Handler {
 public:
  using Formatter = std::string (*)(const Record& record);
  LineHandler(std::shared_ptr<Writer> out, HandlerOptions opts, Formatter format)
      : out_(std::move(out)), opts_(opts), format_(format) {}
  bool Enabled(Level level) const override { return level >= opts_.level; }
  void Handle(const Record& record) override;

 private:
  std::shared_ptr<Writer> out_;
  HandlerOptions opts_;
  Formatter format_;
  std::mutex mu_;
};

// `time=2024-01-15T10:00:00.000Z level=INFO msg="hello world" k=v`
class TextHandler : public LineHandler {
 public:
  explicit TextHandler(std::shared_ptr<Writer> out, HandlerOptions opts = {})
      : LineHandler(std::move(out), opts, &Format) {}
  // The line for a record, newline included (exposed for tests and benchmarks).
  static std::string Format(const Record& record);
};

// `{"time":"2024-01-15T10:00:00Z","level":"INFO","msg":"hello","k":"v"}`
class JSONHandler : public LineHandler {
 public:
  explicit JSONHandler(std::shared_ptr<Writer> out, HandlerOptions opts = {})
      : LineHandler(std::move(out), opts, &Format) {}
  static std::string Format(const Record& record);
};

class Logger {
 public:
  explicit Logger(std::shared_ptr<Handler> handler) : handler_(std::move(handler)) {}

  const std::shared_ptr<Handler>& handler() const { return handler_; }
  bool Enabled(Level level) const { return handler_ && handler_->Enabled(level); }
  void Log(Level level, std::string message, std::vector<Attr> attrs) const;

  template <typename... A>
  void Debug(std::string message, A&&... attrs) const {
    Log(LevelDebug, std::move(message), {std::forward<A>(attrs)...});
  }
  template <typename... A>
  void Info(std::string message, A&&... attrs) const {
    Log(LevelInfo, std::move(message), {std::forward<A>(attrs)...});
  }
  template <typename... A>
  void Warn(std::string message, A&&... attrs) const {
    Log(LevelWarn, std::move(message), {std::forward<A>(attrs)...});
  }
  template <typename... A>
  void Error(std::string message, A&&... attrs) const {
    Log(LevelError, std::move(message), {std::forward<A>(attrs)...});
  }

 private:
  std::shared_ptr<Handler> handler_;
};

// The process-wide logger. SetDefault may be called at any time; loggers
// returned by Default before that keep their handler.
void SetDefault(Logger logger);
Logger Default();

template <typename... A>
void Debug(std::string message, A&&... attrs) {
  Default().Debug(std::move(message), std::forward<A>(attrs)...);
}
template <typename... A>
void Info(std::string message, A&&... attrs) {
  Default().Info(std::move(message), std::forward<A>(attrs)...);
}
template <typename... A>
void Warn(std::string message, A&&... attrs) {
  Default().Warn(std::move(message), std::forward<A>(attrs)...);
}
template <typename... A>
void Error(std::string message, A&&... attrs) {
  Default().Error(std::move(message), std::forward<A>(attrs)...);
}

}  // namespace slog
