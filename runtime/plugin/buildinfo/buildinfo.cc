/*
 * Defines the build stamps from the macros in the generated stamp header.
 */
#include "runtime/plugin/buildinfo/buildinfo.h"

#include "buildinfo_stamp.h"

namespace buildinfo {
const char* const Version = KR_STAMP_VERSION;
const char* const SHA = KR_STAMP_SHA;
const char* const Date = KR_STAMP_DATE;
}  // namespace buildinfo
