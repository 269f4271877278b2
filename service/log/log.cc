#include "service/log/log.h"

#include <sys/time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>

namespace svclog {

// ---- Writer ---------------------------------------------------------------------------------

namespace {

std::atomic<int32_t> maxLogFileVerbosity{4};

clilog::WriterPolicy policy() { return {std::numeric_limits<int32_t>::max(), &maxLogFileVerbosity}; }

}  // namespace

std::shared_ptr<Writer> NewWriter() { return clilog::NewWriter(policy()); }

Writer& DefaultWriter() {
  static auto* w = new std::shared_ptr<Writer>(NewWriter());  // never destroyed: loggers may run during exit
  return **w;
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
