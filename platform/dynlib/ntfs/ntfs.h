// libntfs-3g's headers, in the order and with the definitions they need to
// compile as C++, and the library's data that its forwarding functions
// (ntfs.cc, see platform/dynlib/dynlib.h) cannot stand in for.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

// Before libntfs-3g's headers, which define min and max as macros.
#include "platform/dynlib/dynlib.h"

#ifndef HAVE_STDINT_H
#define HAVE_STDINT_H 1
#endif
#ifndef HAVE_SYS_TYPES_H
#define HAVE_SYS_TYPES_H 1
#endif
#ifndef HAVE_SYS_STAT_H
#define HAVE_SYS_STAT_H 1
#endif

extern "C" {
#include <ntfs-3g/types.h>
#include <ntfs-3g/volume.h>
#include <ntfs-3g/dir.h>
#include <ntfs-3g/attrib.h>
#include <ntfs-3g/inode.h>
#include <ntfs-3g/unistr.h>
#include <ntfs-3g/security.h>
}

namespace dynlib::ntfs {

// libntfs-3g.so.89, opened on first use.
Library& Lib();

// The library's AT_UNNAMED, the name of a file's unnamed data stream. The
// library recognises it by its address (ntfs_attr_open and the attribute lookup
// compare the pointer), so this is the library's own object, not a copy.
ntfschar* Unnamed();

}  // namespace dynlib::ntfs
