// Standard output for the program's own text (tables, JSON, help, versions),
// written through a buffer that remembers the first failed write, so that a
// full disk or a closed descriptor is reported instead of ending in success.
// A reader that went away (a closed pipe, as in `get | head -1`) is told apart:
// that is no failure of ours.
#pragma once

#include <string>

namespace kr::internal {

// Points std::cout at the guarded buffer (file descriptor 1). Call once, first.
void GuardStdout();

// Flushes std::cout. The errno of the first failed write since GuardStdout,
// or 0 when every write succeeded.
int FlushStdout();

// Whether an errno of FlushStdout means the reader closed the pipe.
bool IsClosedPipe(int err);

}  // namespace kr::internal
