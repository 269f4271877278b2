// Build stamps: injected at build time (see cmake/stamp.cmake).
#pragma once

namespace buildinfo {

// The plug-in's version, "v3.6.3" unless overridden with -DKR_VERSION at configure time.
extern const char* const Version;
// The source revision: a short commit hash, "-dirty" when the tree had changes.
extern const char* const SHA;
// The build date (not used by the descriptor).
extern const char* const Date;

}  // namespace buildinfo
