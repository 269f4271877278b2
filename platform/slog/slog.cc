#include "platform/slog/slog.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <ctime>

#include "platform/fs/fs.h"
#include "platform/json/writer.h"
#include "platform/strfmt/strfmt.h"
#include "platform/strfmt/time.h"
#include "platform/text/text.h"

namespace slog {

// ---- Levels -----------------------------------------------------------------

std::string LevelString(Level level) {
  auto named = [](const char* base, Level offset) {
    std::string s = base;
    if (offset == 0) return s;
    if (offset > 0) s += '+';
    return s + std::to_string(offset);
  };
  // Offsets are taken with wrap-around so that extreme values cannot overflow.
  auto rel = [&](Level base) { return static_cast<Level>(static_cast<uint64_t>(level) - static_cast<uint64_t>(base)); };
  if (level < LevelInfo) return named("DEBUG", rel(LevelDebug));
  if (level < LevelWarn) return named("INFO", rel(LevelInfo));
  if (level < LevelError) return named("WARN", rel(LevelWarn));
  return named("ERROR", rel(LevelError));
}

namespace {

// Upper-cases the way the level parser compares names: ASCII letters, plus the
// dotless i, whose upper case is a plain I.
std::string upperName(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == 0xC4 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xB1) {
      out += 'I';
      ++i;
    } else if (c >= 'a' && c <= 'z') {
      out += static_cast<char>(c - 'a' + 'A');
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

Result<Level> ParseLevel(std::string_view text) {
  auto wrap = [&](const errors::Error& err) {
    return strfmt::Errorf("slog: level string %q: %w", text, err);
  };
  std::string_view name = text;
  int64_t offset = 0;
  if (auto i = text.find_first_of("+-"); i != std::string_view::npos) {
    name = text.substr(0, i);
    auto n = text::Atoi(text.substr(i));
    if (!n) return wrap(n.error());
    offset = *n;
  }
  Level base;
  std::string up = upperName(name);
  if (up == "DEBUG") base = LevelDebug;
  else if (up == "INFO") base = LevelInfo;
  else if (up == "WARN") base = LevelWarn;
  else if (up == "ERROR") base = LevelError;
  else return wrap(errors::New("unknown name"));
  return static_cast<Level>(static_cast<uint64_t>(base) + static_cast<uint64_t>(offset));
}

// ---- Values and attributes --------------------------------------------------

Value Value::String(std::string s) { Value v; v.kind_ = Kind::String; v.s_ = std::move(s); return v; }
Value Value::Int(int64_t x) { Value v; v.kind_ = Kind::Int; v.i_ = x; return v; }
Value Value::Uint(uint64_t x) { Value v; v.kind_ = Kind::Uint; v.u_ = x; return v; }
Value Value::Float(double x) { Value v; v.kind_ = Kind::Float; v.f_ = x; return v; }
Value Value::Bool(bool x) { Value v; v.kind_ = Kind::Bool; v.b_ = x; return v; }
Value Value::Duration(std::chrono::nanoseconds d) { Value v; v.kind_ = Kind::Duration; v.i_ = d.count(); return v; }
Value Value::Time(TimePoint t) { Value v; v.kind_ = Kind::Time; v.t_ = t; return v; }
Value Value::Err(const errors::Error& e) {
  Value v;
  v.kind_ = Kind::Error;
  v.s_ = e ? e.Message() : "<nil>";
  return v;
}

Attr String(std::string key, std::string value) { return {std::move(key), Value::String(std::move(value))}; }
Attr Int(std::string key, int64_t value) { return {std::move(key), Value::Int(value)}; }
Attr Uint(std::string key, uint64_t value) { return {std::move(key), Value::Uint(value)}; }
Attr Float(std::string key, double value) { return {std::move(key), Value::Float(value)}; }
Attr Bool(std::string key, bool value) { return {std::move(key), Value::Bool(value)}; }
Attr Duration(std::string key, std::chrono::nanoseconds value) { return {std::move(key), Value::Duration(value)}; }
Attr Time(std::string key, TimePoint value) { return {std::move(key), Value::Time(value)}; }
Attr Err(std::string key, const errors::Error& value) { return {std::move(key), Value::Err(value)}; }

// ---- Time texts -------------------------------------------------------------

namespace {

// Text times: exactly three fraction digits (truncated); JSON times: the
// fraction without trailing zeros.
std::string textTime(TimePoint t) { return strfmt::FormatRFC3339(t, strfmt::TimeFraction::kMillis); }
std::string jsonTime(TimePoint t) { return strfmt::FormatRFC3339(t, strfmt::TimeFraction::kTrimmedNanos); }

}  // namespace

// ---- Text form --------------------------------------------------------------

namespace {

// Texts are quoted when empty, or when they hold a blank, '=', '"', a control
// byte, invalid UTF-8, a Unicode space or a non-printable rune. A backslash
// alone does not force quoting.
bool needsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b != '\\' && (b == ' ' || b == '=' || b == '"' || b < 0x20)) return true;
      ++i;
      continue;
    }
    size_t n = 1;
    char32_t r = text::RuneAt(s, i, &n);
    if ((r == 0xFFFD && n == 1) || text::IsSpaceRune(r) || !text::IsPrintRune(r)) return true;
    i += n;
  }
  return false;
}

void appendTextString(std::string& out, std::string_view s) {
  if (needsQuoting(s)) out += text::Quote(s);
  else out += s;
}

void appendTextValue(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::String:
    case Value::Kind::Error:
      appendTextString(out, v.str());
      break;
    case Value::Kind::Int: out += std::to_string(v.i()); break;
    case Value::Kind::Uint: out += std::to_string(v.u()); break;
    case Value::Kind::Float: out += strfmt::FormatFloat(v.f()); break;
    case Value::Kind::Bool: out += v.b() ? "true" : "false"; break;
    case Value::Kind::Duration: out += strfmt::FormatDuration(v.i()); break;
    case Value::Kind::Time: out += textTime(v.time()); break;
  }
}

void appendTextAttr(std::string& out, const Attr& a) {
  out += ' ';
  appendTextString(out, a.key);
  out += '=';
  appendTextValue(out, a.value);
}

// ---- JSON form --------------------------------------------------------------

// Log lines are not HTML: only what JSON itself needs is escaped.
constexpr json::EncodeOptions kJSONText{.escapeHTML = false};

void appendJSONString(std::string& out, std::string_view s) { json::AppendString(out, s, kJSONText); }

// A float JSON cannot hold is written as its error text, as slog does.
void appendJSONFloat(std::string& out, double f) {
  if (auto err = json::AppendFloat(out, f)) appendJSONString(out, "!ERROR:" + err.Message());
}

void appendJSONValue(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::String:
    case Value::Kind::Error:
      appendJSONString(out, v.str());
      break;
    case Value::Kind::Int: out += std::to_string(v.i()); break;
    case Value::Kind::Uint: out += std::to_string(v.u()); break;
    case Value::Kind::Float: appendJSONFloat(out, v.f()); break;
    case Value::Kind::Bool: out += v.b() ? "true" : "false"; break;
    case Value::Kind::Duration: out += std::to_string(v.i()); break;
    case Value::Kind::Time: appendJSONString(out, jsonTime(v.time())); break;
  }
}

bool isZero(TimePoint t) { return t.time_since_epoch().count() == 0; }

}  // namespace

// ---- Handlers ---------------------------------------------------------------

void LineHandler::Handle(const Record& r) {
  std::string line = format_(r);
  std::lock_guard<std::mutex> lock(mu_);
  out_->Write(line);
}

std::string TextHandler::Format(const Record& r) {
  std::string line;
  if (!isZero(r.time)) {
    line += "time=";
    line += textTime(r.time);
    line += ' ';
  }
  line += "level=";
  line += LevelString(r.level);
  line += " msg=";
  appendTextString(line, r.message);
  for (const auto& a : r.attrs) appendTextAttr(line, a);
  line += '\n';
  return line;
}

std::string JSONHandler::Format(const Record& r) {
  std::string line = "{";
  if (!isZero(r.time)) {
    line += "\"time\":";
    appendJSONString(line, jsonTime(r.time));
    line += ',';
  }
  line += "\"level\":";
  appendJSONString(line, LevelString(r.level));
  line += ",\"msg\":";
  appendJSONString(line, r.message);
  for (const auto& a : r.attrs) {
    line += ',';
    appendJSONString(line, a.key);
    line += ':';
    appendJSONValue(line, a.value);
  }
  line += "}\n";
  return line;
}

// ---- Writers ----------------------------------------------------------------

FdWriter::~FdWriter() {
  if (owned_) ::close(fd_);
}

void FdWriter::Write(std::string_view line) {
  if (int e = fs::WriteAll(fd_, line)) {
    int expected = 0;
    firstErrno_.compare_exchange_strong(expected, e);
  }
}

std::shared_ptr<Writer> StdoutWriter() {
  static auto w = std::make_shared<FdWriter>(STDOUT_FILENO, false);
  return w;
}

std::shared_ptr<Writer> StderrWriter() {
  static auto w = std::make_shared<FdWriter>(STDERR_FILENO, false);
  return w;
}

// ---- Loggers ----------------------------------------------------------------

namespace {

// The logger in force until SetDefault: `2006/01/02 15:04:05 INFO msg k=v` on
// standard error.
class StartupHandler : public Handler {
 public:
  bool Enabled(Level level) const override { return level >= LevelInfo; }
  void Handle(const Record& r) override {
    time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(r.time));
    std::tm tm{};
    localtime_r(&secs, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::string line = buf;
    line += LevelString(r.level);
    line += ' ';
    line += r.message;
    for (const auto& a : r.attrs) appendTextAttr(line, a);
    line += '\n';
    std::lock_guard<std::mutex> lock(mu_);
    StderrWriter()->Write(line);
  }

 private:
  std::mutex mu_;
};

std::mutex& defaultMutex() {
  static std::mutex mu;
  return mu;
}

Logger& defaultLogger() {
  static Logger logger(std::make_shared<StartupHandler>());
  return logger;
}

}  // namespace

void Logger::Log(Level level, std::string message, std::vector<Attr> attrs) const {
  if (!Enabled(level)) return;
  Record r;
  r.time = std::chrono::system_clock::now();
  r.level = level;
  r.message = std::move(message);
  r.attrs = std::move(attrs);
  handler_->Handle(r);
}

void SetDefault(Logger logger) {
  std::lock_guard<std::mutex> lock(defaultMutex());
  defaultLogger() = std::move(logger);
}

Logger Default() {
  std::lock_guard<std::mutex> lock(defaultMutex());
  return defaultLogger();
}

}  // namespace slog
