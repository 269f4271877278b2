// Go duration text: parsing with the exact texts of Go's time.ParseDuration.
// Formatting is strfmt::FormatDuration.
#pragma once

#include <chrono>
#include <string_view>

#include "platform/errors/result.h"

namespace cli {

// Parses "1h30m", "1.5s", "-2ms", "0". Errors read exactly like Go's:
//   time: invalid duration "abc"
//   time: unknown unit "d" in duration "1d"
//   time: missing unit in duration "5"
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

}  // namespace cli
