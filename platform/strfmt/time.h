// Go's time.Time.Format for the RFC 3339 layouts, in the local time zone:
// "2006-01-02T15:04:05Z07:00" with no fraction, exactly three fraction digits
// (truncated, ".000Z07:00"), or RFC3339Nano's fraction without trailing zeros.
// A zero offset is written "Z".
#pragma once

#include <chrono>
#include <string>

namespace strfmt {

enum class TimeFraction { kNone, kMillis, kTrimmedNanos };

std::string FormatRFC3339(std::chrono::system_clock::time_point t, TimeFraction fraction = TimeFraction::kNone);

// The same layouts for a date and time already broken down, such as one read
// from a document; the offset is in seconds east of UTC.
struct CivilTime {
  int year = 1, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  int nanos = 0;
  long offsetSeconds = 0;
};
std::string FormatRFC3339(const CivilTime& t, TimeFraction fraction);

}  // namespace strfmt
