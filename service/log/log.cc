#include "service/log/log.h"

#include <sys/time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>

namespace svclog {

// ---- Writer ---------------------------------------------------------------------------------

void ForceWriteToStdErr(std::string_view bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), stderr);
  std::fflush(stderr);
}

namespace {

std::atomic<int32_t> maxLogFileVerbosity{4};

class writer final : public Writer {
 public:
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
  void SetVerbosity(int32_t verbosity) override {
    std::lock_guard<std::mutex> lock(mu_);
    verbosity_ = verbosity;
    int32_t cur = maxLogFileVerbosity.load();
    while (verbosity > cur && !maxLogFileVerbosity.compare_exchange_weak(cur, verbosity)) {
    }
  }

  std::pair<size_t, errors::Error> Write(std::string_view header, std::string_view body, bool enabled,
                                         int32_t level, std::string_view logType) override {
    std::string full;
    full.reserve(header.size() + body.size());
    full.append(header);
    full.append(body);
    std::lock_guard<std::mutex> lock(mu_);
    if (!auditFile_.empty()) clilog::AppendToFile(auditFile_, full);
    if (level <= maxLogFileVerbosity.load() && !logFile_.empty()) clilog::AppendToFile(logFile_, full);
    if (!quiet_ && enabled) {
      std::FILE* out = logType == clilog::LogTypeOUTPUT ? stdout : stderr;
      std::fwrite(body.data(), 1, body.size(), out);
      std::fflush(out);
    }
    return {body.size(), {}};
  }

 private:
  std::mutex mu_;
  std::string logFile_;
  int32_t verbosity_ = 0;
  bool quiet_ = false;
  std::string auditFile_;
};

}  // namespace

std::shared_ptr<Writer> NewWriter() { return std::make_shared<writer>(); }

Writer& DefaultWriter() {
  static writer* w = new writer();
  return *w;
}

int32_t MaxLogFileVerbosity() { return maxLogFileVerbosity.load(); }

std::string Header(std::string_view logType, const char* file, int line) {
  struct timeval tv {};
  gettimeofday(&tv, nullptr);
  std::tm tm{};
  time_t secs = tv.tv_sec;
  localtime_r(&secs, &tm);
  const char letter = logType.empty() ? '?' : logType[0];
  const std::string_view name = file ? clilog::BaseName(file) : std::string_view("???");
  char buf[64];
  std::snprintf(buf, sizeof buf, "%c%02d%02d %02d:%02d:%02d.%06ld ", letter, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min, tm.tm_sec, static_cast<long>(tv.tv_usec));
  std::string out = buf;
  out.append(name);
  out += ':';
  out += std::to_string(file ? line : 1);
  out += "] ";
  return out;
}

// ---- Logger ---------------------------------------------------------------------------------

void Logger::Print(Message msg, const errors::Error& err, std::string_view logType, const KeyValues& kv) const {
  writeLine(DefaultWriter(), Header(logType, msg.file, msg.line), pairs(std::string(msg.text), err, kv), logType);
}

Logger& DefaultLogger() {
  static Logger* l = new Logger();
  return *l;
}

}  // namespace svclog
