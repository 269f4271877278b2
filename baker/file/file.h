// File operations shared by the bake steps: write with parent folders, an
// existence test that refuses folders, whole-file read, copy, rename, tar
// extraction and XML writing. Paths are relative to the working directory
// unless absolute. Every operation except Untar takes host paths: a path on
// the drive letter of a mounted volume ("F:\Windows\Panther") reaches that
// volume through the Windows host, any other the local file system.
#pragma once

#include <functional>
#include <istream>
#include <optional>
#include <string>
#include <string_view>

#include "platform/errors/error.h"
#include "platform/errors/result.h"
#include "platform/tar/tar.h"
#include "platform/winhost/files.h"
#include "platform/xml/xml.h"

namespace file {

// Creates the missing parent folders (0777 before umask) and writes `data`
// to `path` (created or truncated, 0777 before umask).
errors::Error WriteNested(const std::string& path, std::string_view data);

// true for an existing non-folder, false without error for a missing path,
// false with ErrFileIsDirectory ("given file path is a directory: <path>")
// for a folder.
Result<bool> Exists(const std::string& path);

// The path's kind and size; an empty value (no error) when it does not exist.
Result<std::optional<winhost::FileInfo>> Query(const std::string& path);

// Creates a folder and every missing parent (an existing folder is fine).
errors::Error MkdirAll(const std::string& path, uint32_t perm);

// The whole content of a file.
Result<std::string> GetByteValue(const std::string& path);

// Copies the bytes of `src` into `dst` (created or truncated).
errors::Error Copy(const std::string& src, const std::string& dst);

// Renames a file or folder within one file system.
errors::Error Move(const std::string& old_path, const std::string& new_path);

// Extracts a tar stream (gzip-compressed when `gzip`) into `dir`. Only
// regular files and folders are accepted. Entry names that are empty, hold a
// backslash, start with "/" or have a ".." step are refused, and nothing is
// ever written through a symbolic link, even one that was already there.
// Logs one summary line (and time-setting trouble) with the plain logger.
errors::Error Untar(std::istream& in, const std::string& dir, bool gzip);
errors::Error Untar(tar::ReadFunc source, const std::string& dir, bool gzip);

// Writes `<?xml version="1.0" encoding="UTF-8"?>`, a line break and the
// element indented by four blanks per level, with WriteNested.
errors::Error WriteXML(const std::string& path, const xml::Element& value);

// The same for any value with an ADL-visible `xml::Element ToXML(const T&)`.
template <typename T>
errors::Error WriteXML(const std::string& path, const T& value) {
  return WriteXML(path, static_cast<const xml::Element&>(ToXML(value)));
}

// The plain logger: "2006/01/02 15:04:05 message" lines on standard error.
// Tests may divert it; an empty function restores standard error.
void PlainLogf(const std::string& line);
void SetPlainLogSink(std::function<void(const std::string&)> sink);

}  // namespace file
