// Local folder views and their walk in the order of the file-sync protocol.
#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/buildkit/client.h"
#include "platform/strfmt/strfmt.h"

namespace buildkit {

namespace {

// Go's file mode type bits, which the protocol carries instead of POSIX ones.
constexpr uint32_t kGoDir = 1u << 31;
constexpr uint32_t kGoSymlink = 1u << 27;
constexpr uint32_t kGoDevice = 1u << 26;
constexpr uint32_t kGoNamedPipe = 1u << 25;
constexpr uint32_t kGoSocket = 1u << 24;
constexpr uint32_t kGoSetuid = 1u << 23;
constexpr uint32_t kGoSetgid = 1u << 22;
constexpr uint32_t kGoCharDevice = 1u << 21;
constexpr uint32_t kGoSticky = 1u << 20;

uint32_t goMode(mode_t m) {
  uint32_t out = m & 0777;
  if (S_ISDIR(m)) out |= kGoDir;
  if (S_ISLNK(m)) out |= kGoSymlink;
  if (S_ISFIFO(m)) out |= kGoNamedPipe;
  if (S_ISSOCK(m)) out |= kGoSocket;
  if (S_ISCHR(m)) out |= kGoDevice | kGoCharDevice;
  if (S_ISBLK(m)) out |= kGoDevice;
  if (m & S_ISUID) out |= kGoSetuid;
  if (m & S_ISGID) out |= kGoSetgid;
  if (m & S_ISVTX) out |= kGoSticky;
  return out;
}

std::string cleanPattern(std::string p) {
  while (p.rfind("./", 0) == 0) p.erase(0, 2);
  while (!p.empty() && p[0] == '/') p.erase(0, 1);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// True when the path or one of its parent folders matches a pattern.
bool anyMatch(const std::vector<std::string>& patterns, const std::string& rel) {
  for (const auto& p : patterns) {
    if (PathMatches(p, rel)) return true;
  }
  return false;
}

struct Walker {
  std::string root;
  std::vector<std::string> excludes;
  // Every set must let a path through (the view's and the request's).
  std::vector<std::vector<std::string>> includeSets;
  std::vector<FSEntry> out;

  bool included(const std::string& rel) const {
    for (const auto& set : includeSets) {
      if (!anyMatch(set, rel)) return false;
    }
    return true;
  }

  errors::Error walkDir(const std::string& rel) {
    std::string dirPath = rel.empty() ? root : root + "/" + rel;
    DIR* d = opendir(dirPath.c_str());
    if (!d) return strfmt::Errorf("open %s: %s", dirPath, strfmt::ErrnoText(errno));
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(std::move(n));
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
      std::string childRel = rel.empty() ? n : rel + "/" + n;
      if (anyMatch(excludes, childRel)) continue;
      std::string full = root + "/" + childRel;
      struct stat st {};
      if (lstat(full.c_str(), &st) != 0) {
        if (errno == ENOENT) continue;  // gone since the listing
        return strfmt::Errorf("lstat %s: %s", full, strfmt::ErrnoText(errno));
      }
      FSEntry e;
      e.path = childRel;
      e.goMode = goMode(st.st_mode);
      e.uid = st.st_uid;
      e.gid = st.st_gid;
      e.regular = S_ISREG(st.st_mode);
      e.size = e.regular ? st.st_size : 0;
      e.modTimeNanos = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
      if (S_ISLNK(st.st_mode)) {
        std::string target(4096, '\0');
        ssize_t n2 = readlink(full.c_str(), target.data(), target.size());
        if (n2 < 0) return strfmt::Errorf("readlink %s: %s", full, strfmt::ErrnoText(errno));
        target.resize(static_cast<size_t>(n2));
        e.linkname = target;
      }
      bool take = included(childRel);
      if (S_ISDIR(st.st_mode)) {
        // A folder comes along when it is taken itself or holds something taken.
        size_t at = out.size();
        out.push_back(e);
        if (auto err = walkDir(childRel)) return err;
        if (!take && out.size() == at + 1) out.pop_back();
      } else if (take) {
        out.push_back(std::move(e));
      }
    }
    return {};
  }
};

}  // namespace

bool PathMatches(const std::string& pattern, const std::string& relPath) {
  std::string pat = cleanPattern(pattern);
  if (pat.empty()) return false;
  // The path itself, then each parent folder.
  std::string p = relPath;
  while (true) {
    if (fnmatch(pat.c_str(), p.c_str(), FNM_PATHNAME) == 0) return true;
    auto slash = p.rfind('/');
    if (slash == std::string::npos) return false;
    p.resize(slash);
  }
}

Result<FS> NewFS(const std::string& root) {
  struct stat st {};
  if (stat(root.c_str(), &st) != 0) return strfmt::Errorf("stat %s: %s", root, strfmt::ErrnoText(errno));
  if (!S_ISDIR(st.st_mode)) return strfmt::Errorf("%s is not a directory", root);
  return FS{root, {}, {}};
}

FS FilterFS(FS fs, std::vector<std::string> includePatterns, std::vector<std::string> excludePatterns) {
  if (!includePatterns.empty()) fs.includeSets.push_back(std::move(includePatterns));
  for (auto& e : excludePatterns) fs.excludePatterns.push_back(std::move(e));
  return fs;
}

Result<std::vector<FSEntry>> WalkFS(const FS& fs, const std::vector<std::string>& extraInclude,
                                    const std::vector<std::string>& extraExclude) {
  Walker w;
  w.root = fs.root;
  w.excludes = fs.excludePatterns;
  w.excludes.insert(w.excludes.end(), extraExclude.begin(), extraExclude.end());
  w.includeSets = fs.includeSets;
  if (!extraInclude.empty()) w.includeSets.push_back(extraInclude);
  if (auto err = w.walkDir("")) return err;
  return std::move(w.out);
}

}  // namespace buildkit
