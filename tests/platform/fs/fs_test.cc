#include "platform/fs/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include "tests/support/files.h"

namespace {

namespace stdfs = std::filesystem;

class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/fs_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { stdfs::remove_all(dir_); }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  size_t Entries() const { return static_cast<size_t>(std::distance(stdfs::directory_iterator(dir_), {})); }

  std::string dir_;
};

TEST_F(FsTest, ReadFileReadsRegularFilesWithinTheCap) {
  testsupport::WriteFile(Path("a"), "hello");
  EXPECT_EQ(*fs::ReadFile(Path("a"), 5), "hello");
  EXPECT_EQ(fs::ReadFile(Path("a"), 4).error().Message(), "read " + Path("a") + ": file is larger than 4 bytes");
  EXPECT_EQ(fs::ReadFile(Path("missing"), 10).error().Message(),
            "open " + Path("missing") + ": no such file or directory");
}

TEST_F(FsTest, ReadFileRefusesWhatIsNotARegularFile) {
  EXPECT_EQ(fs::ReadFile(dir_, 10).error().Message(), "read " + dir_ + ": is a directory");
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  // Must not block waiting for a writer.
  EXPECT_EQ(fs::ReadFile(Path("fifo"), 10).error().Message(), "read " + Path("fifo") + ": not a regular file");
  EXPECT_EQ(fs::ReadFile("/dev/zero", 10).error().Message(), "read /dev/zero: not a regular file");
}

TEST_F(FsTest, ReadFileCapsFilesThatReportNoSize) {
  // /proc files report size 0; the cap holds while reading.
  auto r = fs::ReadFile("/proc/self/status", 16);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "read /proc/self/status: file is larger than 16 bytes");
  EXPECT_TRUE(fs::ReadFile("/proc/self/status", fs::kMaxDocumentBytes).ok());
}

TEST_F(FsTest, WriteFileAtomicReplacesAndLeavesNothingBehind) {
  ASSERT_FALSE(fs::WriteFileAtomic(Path("out"), "one", 0600));
  ASSERT_FALSE(fs::WriteFileAtomic(Path("out"), "two", 0644));
  EXPECT_EQ(testsupport::ReadFile(Path("out")), "two");
  EXPECT_EQ(stdfs::status(Path("out")).permissions() & stdfs::perms::owner_write, stdfs::perms::owner_write);
  EXPECT_EQ(Entries(), 1u);
}

TEST_F(FsTest, WriteFileAtomicNeverWritesThroughALink) {
  testsupport::WriteFile(Path("target"), "keep");
  stdfs::create_symlink(Path("target"), Path("link"));
  ASSERT_FALSE(fs::WriteFileAtomic(Path("link"), "new", 0644));
  EXPECT_EQ(testsupport::ReadFile(Path("target")), "keep");
  EXPECT_FALSE(stdfs::is_symlink(Path("link")));
  EXPECT_EQ(testsupport::ReadFile(Path("link")), "new");
}

TEST_F(FsTest, WriteFileAtomicErrors) {
  stdfs::create_directory(Path("sub"));
  EXPECT_EQ(fs::WriteFileAtomic(Path("sub"), "x", 0644).Message(), "open " + Path("sub") + ": is a directory");
  auto err = fs::WriteFileAtomic(Path("nodir/out"), "x", 0644);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "open " + Path("nodir/out") + ": no such file or directory");
  EXPECT_EQ(Entries(), 1u);
}

// More than a pipe holds goes through in several writes; a failing write
// gives its errno.
TEST(FsWriteAll, WritesEverythingOrReportsTheErrno) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  const std::string data(1 << 20, 'x');
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  });
  EXPECT_EQ(fs::WriteAll(p[1], data), 0);
  ::close(p[1]);
  reader.join();
  EXPECT_EQ(got.size(), data.size());
  ASSERT_EQ(::pipe(p), 0);
  ::close(p[0]);
  auto old = std::signal(SIGPIPE, SIG_IGN);
  EXPECT_EQ(fs::WriteAll(p[1], "x"), EPIPE);
  std::signal(SIGPIPE, old);
  ::close(p[1]);
  EXPECT_EQ(fs::WriteAll(-1, "x"), EBADF);
  EXPECT_EQ(fs::WriteAll(-1, ""), 0);  // nothing to write
}

TEST(FsPaths, CleanJoinDirLikeGo) {
  struct Case {
    std::string in, clean, dir;
  } cases[] = {
      {"", ".", "."},
      {"a//b/../c/.", "a/c", "a/b/../c"},
      {"/../a/", "/a", "/a"},
      {"../../x", "../../x", "../.."},
      {"a/..", ".", "a"},
      {"/", "/", "/"},
      {"a", "a", "."},
      {"/a", "/a", "/"},
      {"a/b/", "a/b", "a/b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fs::Clean(c.in), c.clean) << c.in;
    EXPECT_EQ(fs::Dir(c.in), fs::Clean(c.dir)) << c.in;
  }
  EXPECT_EQ(fs::Join("", ""), "");
  EXPECT_EQ(fs::Join("", "a/"), "a");
  EXPECT_EQ(fs::Join("out/", ""), "out");
  EXPECT_EQ(fs::Join("out", "../x"), "x");
  EXPECT_EQ(fs::Join("/out", "name"), "/out/name");
}

TEST_F(FsTest, MkdirAllMakesParentsAndRefusesFilesInTheWay) {
  ASSERT_FALSE(fs::MkdirAll(Path("a//b/c/"), 0700));
  struct stat st {};
  ASSERT_EQ(::stat(Path("a/b/c").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u & ~static_cast<unsigned>(umask(022)));
  EXPECT_FALSE(fs::MkdirAll(Path("a/b/c"), 0700));  // already there
  EXPECT_FALSE(fs::MkdirAll(Path("a/b/."), 0700));
  testsupport::WriteFile(Path("file"), "x");
  EXPECT_EQ(fs::MkdirAll(Path("file"), 0755).Message(), "mkdir " + Path("file") + ": not a directory");
  EXPECT_EQ(fs::MkdirAll(Path("file/sub"), 0755).Message(), "mkdir " + Path("file") + ": not a directory");
}

}  // namespace
