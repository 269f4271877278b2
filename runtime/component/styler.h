// Text helpers for help output and the process-wide colour decision.
#pragma once

#include <string>
#include <string_view>

namespace component {

// True only when neither WOX_CLI_NO_COLOR nor NO_COLOR is set to a non-empty
// value, TERM is not "dumb" (any case), and standard output is a terminal.
bool IsTTYEnabled();

// Takes the colour decision once for the process (later calls keep the first).
void NewStyler();

// ESC[1m text ESC[0m when styling is on; the text unchanged otherwise.
std::string Bold(std::string_view text);
// ESC[4m text ESC[0m when styling is on; the text unchanged otherwise.
std::string Underline(std::string_view text);

// Pads on the right with blanks to `width` code points; longer texts unchanged.
std::string Rpad(std::string_view text, int width);

// The text without trailing Unicode white space.
std::string TrimRightSpace(std::string_view text);

bool BeginsWith(std::string_view text, std::string_view prefix);

}  // namespace component
