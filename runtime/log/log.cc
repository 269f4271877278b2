#include "runtime/log/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "platform/fs/fs.h"
#include "platform/json/json.h"
#include "platform/strfmt/time.h"

namespace clilog {

std::string GetLogTypeIndicator(std::string_view logType) {
  if (logType == LogTypeINFO) return "[i] ";
  if (logType == LogTypeWARN) return "[!] ";
  if (logType == LogTypeERROR) return "[x] ";
  if (logType == LogTypeSUCCESS) return "[ok] ";
  return "";
}

std::string_view BaseName(std::string_view path) {
  size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// ---- Files -------------------------------------------------------------------------------

namespace {

[[noreturn]] void failFile(const std::string& text) {
  std::fflush(stdout);
  std::fputs(text.c_str(), stderr);
  std::fputs("\n", stderr);
  std::exit(1);
}

}  // namespace

void AppendToFile(const std::string& path, std::string_view line) {
  const std::filesystem::path dir = std::filesystem::path(path).parent_path();
  std::error_code ec;
  if (!dir.empty() && !std::filesystem::is_directory(dir, ec)) {
    // Every missing directory is made owner-only like the file (0700: the
    // search bit is needed to reach the file at all).
    (void)fs::MkdirAll(dir.string(), 0700);
    if (!std::filesystem::is_directory(dir, ec)) failFile("Unable to create log directory: " + dir.string());
  }
  auto f = fs::Open(path, O_WRONLY | O_APPEND | O_CREAT, 0600);
  if (!f) failFile(f.error().Message());
  if (int e = fs::WriteAll(f->fd(), line)) failFile(strfmt::PathError("write", path, e).Message());
}

// ---- Flattening -----------------------------------------------------------------------------

namespace {

errors::Error appendJSON(std::string& out, const strfmt::Arg& a) {
  using K = strfmt::Arg::Kind;
  switch (a.kind()) {
    case K::Nil: out += "null"; return {};
    case K::Bool: out += a.b() ? "true" : "false"; return {};
    case K::Int: out += std::to_string(a.i()); return {};
    case K::Uint: out += std::to_string(a.u()); return {};
    case K::Float: return json::AppendFloat(out, a.f());
    case K::String: json::AppendString(out, a.s()); return {};
    case K::Error: out += "{}"; return {};  // an error value has no exported fields
    case K::Duration: out += std::to_string(a.i()); return {};
    case K::Custom: json::AppendString(out, a.s()); return {};
    case K::List: {
      out += '[';
      bool first = true;
      for (const auto& x : a.items()) {
        if (!first) out += ',';
        first = false;
        if (auto err = appendJSON(out, x)) return err;
      }
      out += ']';
      return {};
    }
    case K::Map: {
      std::vector<std::pair<std::string, const strfmt::Arg*>> entries;
      for (const auto& [k, v] : a.entries()) {
        if (k.kind() == K::String) {
          entries.emplace_back(k.s(), &v);
        } else if (k.kind() == K::Int || k.kind() == K::Uint) {
          entries.emplace_back(strfmt::ToString(k), &v);
        } else {
          return errors::New("json: unsupported type: map[" + k.TypeName() + "]interface {}");
        }
      }
      std::sort(entries.begin(), entries.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
      out += '{';
      bool first = true;
      for (const auto& [k, v] : entries) {
        if (!first) out += ',';
        first = false;
        json::AppendString(out, k);
        out += ':';
        if (auto err = appendJSON(out, *v)) return err;
      }
      out += '}';
      return {};
    }
  }
  return {};
}

}  // namespace

Result<std::string> Flatten(std::string_view prefix, const KeyValues& kv) {
  if (kv.size() % 2 != 0) return errors::New("log entry cannot have odd number off keyAndValues");
  std::vector<std::string> keys;
  std::vector<const strfmt::Arg*> values;
  std::unordered_map<std::string, size_t> index;
  std::string message;
  errors::Error err;
  for (size_t i = 0; i < kv.size(); i += 2) {
    if (kv[i].kind() != strfmt::Arg::Kind::String) {
      return strfmt::Errorf("WARNING: key is not a string: %s", kv[i]);
    }
    const std::string& key = kv[i].s();
    const strfmt::Arg& value = kv[i + 1];
    if (key == "msg") {
      if (value.kind() != strfmt::Arg::Kind::String) {
        return strfmt::Errorf("WARNING: the msg value is not of type string: %s", value);
      }
      message = value.s();
      continue;
    }
    if (key == "error") {
      if (value.kind() != strfmt::Arg::Kind::Error) {
        return strfmt::Errorf("WARNING: the error value is not of type error: %s", value);
      }
      err = value.err();
      continue;
    }
    auto [it, added] = index.emplace(key, keys.size());
    if (added) {
      keys.push_back(key);
      values.push_back(&value);
    } else {
      values[it->second] = &value;
    }
  }
  std::string out;
  if (!prefix.empty()) {
    out += '[';
    out += prefix;
    out += "] ";
  }
  out += message;
  if (err) {
    if (!message.empty()) out += ": ";
    out += err.Message();
  }
  for (size_t i = 0; i < keys.size(); ++i) {
    out += ' ';
    out += keys[i];
    out += '=';
    if (auto e = appendJSON(out, *values[i])) return strfmt::Errorf("Failed to marshal %w", e);
  }
  if (out.empty() || out.back() != '\n') out += '\n';
  return out;
}

// ---- Writer ---------------------------------------------------------------------------------

namespace {

std::atomic<int32_t> maxLogFileVerbosity{4};

class writer final : public Writer {
 public:
  explicit writer(WriterPolicy policy) : policy_(policy) {
    if (!policy_.maxLogFileVerbosity) policy_.maxLogFileVerbosity = &maxLogFileVerbosity;
  }

  void QuietMode(bool quiet) override {
    std::lock_guard<std::mutex> lock(mu_);
    quiet_ = quiet;
  }
  void SetAuditLog(std::string path) override {
    std::lock_guard<std::mutex> lock(mu_);
    auditFile_ = std::move(path);
  }
  void SetFile(std::string path) override {
    std::lock_guard<std::mutex> lock(mu_);
    logFile_ = std::move(path);
  }
  void SetStderr(std::ostream* out) override {
    std::lock_guard<std::mutex> lock(mu_);
    stderr_ = out;
  }
  void SetStdout(std::ostream* out) override {
    std::lock_guard<std::mutex> lock(mu_);
    stdout_ = out;
  }
  void SetVerbosity(int32_t verbosity) override {
    std::lock_guard<std::mutex> lock(mu_);
    verbosity_ = verbosity;
    std::atomic<int32_t>& max = *policy_.maxLogFileVerbosity;
    int32_t cur = max.load();
    while (verbosity > cur && !max.compare_exchange_weak(cur, verbosity)) {
    }
  }
  void ShowTimestamp(bool show) override {
    std::lock_guard<std::mutex> lock(mu_);
    showTimestamp_ = show;
  }

  std::pair<size_t, errors::Error> Write(std::string_view header, std::string_view body, bool enabled,
                                         int32_t level, std::string_view logType) override {
    std::string full;
    full.reserve(header.size() + body.size());
    full.append(header);
    full.append(body);
    std::lock_guard<std::mutex> lock(mu_);
    if (!auditFile_.empty() && level < policy_.auditBelow) AppendToFile(auditFile_, full);
    if (!logFile_.empty() && level <= policy_.maxLogFileVerbosity->load()) AppendToFile(logFile_, full);
    std::string_view console = (showTimestamp_ && logType != LogTypeOUTPUT) ? std::string_view(full) : body;
    if (!quiet_ && enabled) {
      std::ostream* out = logType == LogTypeOUTPUT ? (stdout_ ? stdout_ : &std::cout)
                                                   : (stderr_ ? stderr_ : &std::cerr);
      out->write(console.data(), static_cast<std::streamsize>(console.size()));
      out->flush();
    }
    return {console.size(), {}};
  }

 private:
  WriterPolicy policy_;
  std::mutex mu_;
  std::string logFile_;
  int32_t verbosity_ = 0;
  bool quiet_ = false;
  std::string auditFile_;
  bool showTimestamp_ = false;
  std::ostream* stdout_ = nullptr;
  std::ostream* stderr_ = nullptr;
};

WriterPolicy cliPolicy() { return {9, &maxLogFileVerbosity}; }

}  // namespace

std::shared_ptr<Writer> NewWriter() { return NewWriter(cliPolicy()); }

std::shared_ptr<Writer> NewWriter(WriterPolicy policy) { return std::make_shared<writer>(policy); }

Writer& DefaultWriter() {
  static writer* w = new writer(cliPolicy());  // never destroyed: loggers may run during exit
  return *w;
}

int32_t MaxLogFileVerbosity() { return maxLogFileVerbosity.load(); }

// ---- Logger ---------------------------------------------------------------------------------

Logger Logger::WithCaller(bool show) const {
  Logger l = *this;
  l.showCaller_ = show;
  return l;
}

void Logger::Print(Message msg, const errors::Error& err, std::string_view logType, const KeyValues& kv) const {
  std::string text = GetLogTypeIndicator(logType);
  text.append(msg.text);
  std::string header = strfmt::FormatRFC3339(std::chrono::system_clock::now()) + " ";
  if (showCaller_) {
    header += strfmt::Sprintf("[%s:%d] ", msg.file ? BaseName(msg.file) : std::string_view("???"),
                              msg.file ? msg.line : 1);
  }
  writeLine(DefaultWriter(), header, pairs(std::move(text), err, kv), logType);
}

int32_t ParseThreshold(std::string_view text, std::ostream& errOut) {
  constexpr int32_t kDefault = 3;
  if (text.empty()) return kDefault;
  uint64_t v = 0;
  bool ok = text.size() <= 10;
  for (char c : text) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (!ok || v > std::numeric_limits<uint32_t>::max()) {
    errOut << strfmt::Sprintf("invalid value %q for %s", text, "WOX_CLI_LOG_LEVEL") << '\n';
    return kDefault;
  }
  if (v > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(v);
}

Logger NewLogger() {
  const char* env = std::getenv("WOX_CLI_LOG_LEVEL");
  Logger l;
  l.SetThreshold(std::make_shared<std::atomic<int32_t>>(ParseThreshold(env ? env : "", std::cerr)));
  return l;
}

Logger& DefaultLogger() {
  static Logger* l = new Logger(NewLogger());
  return *l;
}

void Initialize() { (void)DefaultLogger(); }

namespace {
// The default logger is made when the program starts, like the host's own
// loggers, so that an invalid WOX_CLI_LOG_LEVEL is reported at once.
const bool initialized = (Initialize(), true);
}  // namespace

}  // namespace clilog
