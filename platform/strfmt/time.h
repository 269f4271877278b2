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

}  // namespace strfmt
