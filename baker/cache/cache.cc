#include "baker/cache/cache.h"

#include <sys/stat.h>

#include <cerrno>

#include "platform/strfmt/strfmt.h"
#include "platform/tar/tar.h"

namespace cache {

namespace {

// A missing folder is left to the caller's own error.
errors::Error checkFolder() {
  struct stat st {};
  if (lstat(Dir.c_str(), &st) != 0) return errno == ENOENT ? errors::Error() : strfmt::PathError("lstat", Dir, errno);
  if (S_ISLNK(st.st_mode)) {
    return strfmt::Errorf("the work cache %q is a symbolic link; remove it (the bake does not follow it)", Dir);
  }
  if (!S_ISDIR(st.st_mode)) return strfmt::Errorf("the work cache %q is not a folder", Dir);
  return {};
}

}  // namespace

errors::Error Create() {
  if (mkdir(Dir.c_str(), 0755) != 0 && errno != EEXIST) return strfmt::PathError("mkdir", Dir, errno);
  struct stat st {};
  // A file in the folder's place fails the way creating the folder would.
  if (lstat(Dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) {
    return strfmt::PathError("mkdir", Dir, ENOTDIR);
  }
  return checkFolder();
}

errors::Error Clear() {
  if (auto err = checkFolder()) return err;
  // The tar root removes without following links, so a link inside the
  // cache never leads the clearing outside it.
  auto root = tar::Root::Open(Dir, /*create=*/false);
  if (!root) return root.error();
  auto names = root->List("");
  if (!names) return names.error();
  for (const auto& name : *names) {
    if (auto err = root->RemoveAll(name)) return err;
  }
  return {};
}

}  // namespace cache
