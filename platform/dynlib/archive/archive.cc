// The libarchive functions the plug-in calls, each forwarding to libarchive.so.13
// opened on the first call (see platform/dynlib/dynlib.h).
#include <archive.h>
#include <archive_entry.h>

#include <cstdarg>
#include <cstdio>
#include <string>

#include "platform/dynlib/dynlib.h"

KR_DYNLIB_LIBRARY(archiveLib, "libarchive.so.13", "libarchive13")

#define KR_ARCHIVE(ret, name, params, args) KR_DYNLIB_FORWARD(archiveLib(), ret, name, params, args)

using A = struct archive;
using E = struct archive_entry;

KR_ARCHIVE(A*, archive_read_new, (void), ())
KR_ARCHIVE(int, archive_read_free, (A * a), (a))
KR_ARCHIVE(int, archive_read_support_filter_all, (A * a), (a))
KR_ARCHIVE(int, archive_read_support_filter_gzip, (A * a), (a))
KR_ARCHIVE(int, archive_read_support_filter_none, (A * a), (a))
KR_ARCHIVE(int, archive_read_support_format_empty, (A * a), (a))
KR_ARCHIVE(int, archive_read_support_format_tar, (A * a), (a))
KR_ARCHIVE(int, archive_read_open,
           (A * a, void* data, archive_open_callback* open, archive_read_callback* read,
            archive_close_callback* close),
           (a, data, open, read, close))
KR_ARCHIVE(int, archive_read_open_filename, (A * a, const char* path, size_t block), (a, path, block))
KR_ARCHIVE(int, archive_read_support_format_iso9660, (A * a), (a))
KR_ARCHIVE(int, archive_read_next_header, (A * a, E** e), (a, e))
KR_ARCHIVE(la_ssize_t, archive_read_data, (A * a, void* buf, size_t n), (a, buf, n))
KR_ARCHIVE(int, archive_read_data_block, (A * a, const void** buf, size_t* n, la_int64_t* off),
           (a, buf, n, off))

KR_ARCHIVE(A*, archive_write_new, (void), ())
KR_ARCHIVE(int, archive_write_free, (A * a), (a))
KR_ARCHIVE(int, archive_write_close, (A * a), (a))
KR_ARCHIVE(int, archive_write_add_filter_gzip, (A * a), (a))
KR_ARCHIVE(int, archive_write_set_format_pax_restricted, (A * a), (a))
KR_ARCHIVE(int, archive_write_set_bytes_in_last_block, (A * a, int n), (a, n))
KR_ARCHIVE(int, archive_write_set_bytes_per_block, (A * a, int n), (a, n))
KR_ARCHIVE(int, archive_write_open,
           (A * a, void* data, archive_open_callback* open, archive_write_callback* write,
            archive_close_callback* close),
           (a, data, open, write, close))
KR_ARCHIVE(int, archive_write_open_filename, (A * a, const char* path), (a, path))
KR_ARCHIVE(int, archive_write_header, (A * a, E* e), (a, e))
KR_ARCHIVE(la_ssize_t, archive_write_data, (A * a, const void* buf, size_t n), (a, buf, n))

KR_ARCHIVE(const char*, archive_error_string, (A * a), (a))

// Formatted here and handed over as "%s": a variable argument list cannot be
// forwarded as it stands.
extern "C" void archive_set_error(A* a, int err, const char* fmt, ...) {
  static const auto real = reinterpret_cast<decltype(&::archive_set_error)>(archiveLib().Need("archive_set_error"));
  va_list ap, again;
  va_start(ap, fmt);
  va_copy(again, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string text(n > 0 ? size_t(n) : 0, '\0');
  if (n > 0) std::vsnprintf(text.data(), text.size() + 1, fmt, again);
  va_end(again);
  real(a, err, "%s", text.c_str());
}

KR_ARCHIVE(E*, archive_entry_new, (void), ())
KR_ARCHIVE(void, archive_entry_free, (E * e), (e))
KR_ARCHIVE(__LA_MODE_T, archive_entry_filetype, (E * e), (e))
KR_ARCHIVE(__LA_MODE_T, archive_entry_perm, (E * e), (e))
KR_ARCHIVE(const char*, archive_entry_pathname, (E * e), (e))
KR_ARCHIVE(const char*, archive_entry_pathname_utf8, (E * e), (e))
KR_ARCHIVE(const char*, archive_entry_hardlink, (E * e), (e))
KR_ARCHIVE(const char*, archive_entry_symlink, (E * e), (e))
KR_ARCHIVE(time_t, archive_entry_mtime, (E * e), (e))
KR_ARCHIVE(int, archive_entry_mtime_is_set, (E * e), (e))
KR_ARCHIVE(long, archive_entry_mtime_nsec, (E * e), (e))
KR_ARCHIVE(la_int64_t, archive_entry_size, (E * e), (e))
KR_ARCHIVE(int, archive_entry_size_is_set, (E * e), (e))
KR_ARCHIVE(int, archive_entry_sparse_count, (E * e), (e))
KR_ARCHIVE(void, archive_entry_set_filetype, (E * e, unsigned int type), (e, type))
KR_ARCHIVE(void, archive_entry_set_perm, (E * e, __LA_MODE_T perm), (e, perm))
KR_ARCHIVE(void, archive_entry_set_pathname, (E * e, const char* name), (e, name))
KR_ARCHIVE(void, archive_entry_set_size, (E * e, la_int64_t size), (e, size))
KR_ARCHIVE(void, archive_entry_set_uid, (E * e, la_int64_t id), (e, id))
KR_ARCHIVE(void, archive_entry_set_gid, (E * e, la_int64_t id), (e, id))
KR_ARCHIVE(void, archive_entry_set_mtime, (E * e, time_t sec, long nsec), (e, sec, nsec))
