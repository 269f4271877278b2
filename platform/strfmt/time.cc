/*
 * Turns an instant or an already broken-down date into RFC 3339 text. The time_point overload
 * splits the instant into whole seconds and nanoseconds, converts the seconds to local time with
 * localtime_r, and passes a CivilTime to the second overload, which does all the text layout and
 * offset formatting.
 */
#include "platform/strfmt/time.h"

#include <cstdint>
#include <cstdio>
#include <ctime>

namespace strfmt {

std::string FormatRFC3339(std::chrono::system_clock::time_point t, TimeFraction fraction) {
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // Division truncates toward zero, so instants before the epoch leave a negative remainder. For
  // example, -1.5 s gives secs -1 and nanos -500000000, which the adjustment turns into -2 and
  // 500000000.
  int64_t secs = ns / 1000000000;
  int64_t nanos = ns % 1000000000;
  if (nanos < 0) {
    nanos += 1000000000;
    --secs;
  }
  std::tm tm{};
  time_t tt = static_cast<time_t>(secs);
  localtime_r(&tt, &tm);
  return FormatRFC3339(CivilTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                                 static_cast<int>(nanos), tm.tm_gmtoff},
                       fraction);
}

std::string FormatRFC3339(const CivilTime& t, TimeFraction fraction) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
  std::string s = buf;
  if (fraction == TimeFraction::kMillis) {
    std::snprintf(buf, sizeof buf, ".%03d", t.nanos / 1000000);
    s += buf;
  } else if (fraction == TimeFraction::kTrimmedNanos && t.nanos != 0) {
    std::snprintf(buf, sizeof buf, ".%09d", t.nanos);
    std::string frac = buf;
    while (frac.back() == '0') frac.pop_back();
    s += frac;
  }
  long off = t.offsetSeconds;
  if (off == 0) return s + 'Z';
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  // Any seconds beyond a whole minute are dropped; an offset of 19800 gives "+05:30" and -3600
  // gives "-01:00".
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
  return s + buf;
}

}  // namespace strfmt
