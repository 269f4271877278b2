#include "baker/file/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "baker/errortypes/errortypes.h"
#include "platform/strfmt/strfmt.h"
#include "platform/text/text.h"
#include "tests/platform/tar/tar_builder.h"
#include "tests/support/files.h"
#include "tests/support/run_binary.h"

namespace stdfs = std::filesystem;
using tartest::TarBuilder;

namespace {

// Collects the plain logger's lines for the life of the object.
class LogCapture {
 public:
  LogCapture() {
    file::SetPlainLogSink([this](const std::string& l) { lines.push_back(l); });
  }
  ~LogCapture() { file::SetPlainLogSink(nullptr); }
  std::vector<std::string> lines;
};

errors::Error untar(const std::string& bytes, const std::string& dir, bool gzip) {
  std::istringstream in(bytes);
  return file::Untar(in, dir, gzip);
}

TEST(Exists, FileMissingAndDirectory) {
  testsupport::TempDir tmp;
  testsupport::WriteFile(tmp.path() / "f", "x");
  auto f = file::Exists((tmp.path() / "f").string());
  ASSERT_TRUE(f.ok());
  EXPECT_TRUE(*f);
  auto missing = file::Exists((tmp.path() / "nope").string());
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(*missing);
  auto dir = file::Exists(tmp.str());
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().Message(), "given file path is a directory: " + tmp.str());
  EXPECT_TRUE(errors::Is(dir.error(), errortypes::ErrFileIsDirectory()));
  // A path below a file is neither missing nor a directory.
  auto below = file::Exists((tmp.path() / "f" / "x").string());
  ASSERT_FALSE(below.ok());
  EXPECT_EQ(below.error().Message(), "error obtaining information for path " + (tmp.path() / "f" / "x").string() +
                                         ": stat " + (tmp.path() / "f" / "x").string() + ": not a directory");
}

TEST(FileOps, WriteNestedReadCopyMove) {
  testsupport::TempDir tmp;
  const auto p = (tmp.path() / "a" / "b" / "c.txt").string();
  ASSERT_FALSE(file::WriteNested(p, "data"));
  EXPECT_EQ(*file::GetByteValue(p), "data");
  ASSERT_FALSE(file::WriteNested(p, "x"));  // truncates
  EXPECT_EQ(*file::GetByteValue(p), "x");

  testsupport::WriteFile(tmp.path() / "blocker", "");
  auto err = file::WriteNested((tmp.path() / "blocker" / "f").string(), "x");
  EXPECT_EQ(err.Message().rfind("could not create intermediary directories for " + (tmp.path() / "blocker" / "f").string() + ": ", 0), 0u)
      << err.Message();

  auto missing = file::GetByteValue((tmp.path() / "none").string());
  EXPECT_EQ(missing.error().Message(), "error opening " + (tmp.path() / "none").string() + ": open " +
                                           (tmp.path() / "none").string() + ": no such file or directory");

  const auto dst = (tmp.path() / "copy.txt").string();
  EXPECT_FALSE(file::Copy(p, dst));
  EXPECT_EQ(testsupport::ReadFile(dst), "x");
  EXPECT_EQ(file::Copy((tmp.path() / "none").string(), dst).Message().rfind("error opening source file ", 0), 0u);
  EXPECT_EQ(file::Copy(p, (tmp.path() / "no" / "dir").string()).Message().rfind("error creating destination file ", 0), 0u);

  EXPECT_FALSE(file::Move((tmp.path() / "a").string(), (tmp.path() / "moved").string()));
  EXPECT_TRUE(stdfs::exists(tmp.path() / "moved" / "b" / "c.txt"));
  auto mv = file::Move((tmp.path() / "a").string(), (tmp.path() / "z").string());
  EXPECT_EQ(mv.Message(), "error renaming directories: rename " + (tmp.path() / "a").string() + " " +
                              (tmp.path() / "z").string() + ": no such file or directory");
}

TEST(WriteXML, HeaderAndFourBlankIndent) {
  testsupport::TempDir tmp;
  xml::Element root("unattend");
  root.Attr("xmlns", "urn:schemas-microsoft-com:unattend");
  auto& settings = root.Add(xml::Element("settings"));
  settings.Attr("pass", "generalize");
  settings.Add(xml::Element::WithText("Order", "1"));
  settings.Add(xml::Element("Empty"));
  const auto p = (tmp.path() / "x" / "u.xml").string();
  ASSERT_FALSE(file::WriteXML(p, root));
  EXPECT_EQ(testsupport::ReadFile(p),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<unattend xmlns=\"urn:schemas-microsoft-com:unattend\">\n"
            "    <settings pass=\"generalize\">\n"
            "        <Order>1</Order>\n"
            "        <Empty></Empty>\n"
            "    </settings>\n"
            "</unattend>");
  EXPECT_EQ(file::WriteXML(p, xml::Element()).Message(), "marshal XML for " + p + ": xml: start tag with no name");
}

TEST(Untar, ExtractsFilesAndFoldersWithModesAndTimes) {
  testsupport::TempDir tmp;
  LogCapture log;
  const auto dir = (tmp.path() / "out").string();
  long future = static_cast<long>(time(nullptr)) + 100000;
  std::string archive = TarBuilder()
                            .Dir("d/")
                            .File("d/a.txt", "alpha", 0600, 1600000000)
                            .File("top.sh", "#!/bin/sh\n", 0755, future)
                            .File("d/e/deep", "deep")
                            .Gzip();
  ASSERT_FALSE(untar(archive, dir, true));
  struct stat st;  // before reading, which may move the access time
  ASSERT_EQ(::stat((tmp.path() / "out" / "d" / "a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1600000000);
  EXPECT_EQ(st.st_atime, 1600000000);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(testsupport::ReadFile(tmp.path() / "out" / "d" / "a.txt"), "alpha");
  EXPECT_EQ(testsupport::ReadFile(tmp.path() / "out" / "d" / "e" / "deep"), "deep");
  ASSERT_EQ(::stat((tmp.path() / "out" / "top.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0100, 0100u);
  EXPECT_LE(st.st_mtime, time(nullptr));  // a future time is clamped to the start
  ASSERT_EQ(log.lines.size(), 1u);
  // Folders counted: d, out itself (parent of top.sh) and d/e.
  EXPECT_TRUE(std::regex_match(log.lines[0], std::regex("extracted tarball into " + dir + ": 3 files, 3 dirs \\(.+\\)")))
      << log.lines[0];

  // The same archive uncompressed, and an empty archive, work too.
  EXPECT_FALSE(untar(TarBuilder().File("p", "q").Tar(), dir, false));
  EXPECT_FALSE(untar("", (tmp.path() / "empty").string(), false));
}

TEST(Untar, RefusesUnsafeNamesBeforeWritingAnythingOfThem) {
  struct Case {
    std::string name;
  } cases[] = {{""}, {"/abs"}, {"a\\b"}, {"../x"}, {"a/../../x"}, {".."}, {"a/.."}};
  for (const auto& c : cases) {
    testsupport::TempDir tmp;
    LogCapture log;
    const auto dir = (tmp.path() / "out").string();
    std::string archive = TarBuilder().File("first", "1").File(c.name, "evil").Tar();
    auto err = untar(archive, dir, false);
    EXPECT_EQ(err.Message(), "tar contained invalid name error " + text::Quote(c.name)) << c.name;
    EXPECT_EQ(testsupport::ReadFile(tmp.path() / "out" / "first"), "1") << "entries before stay";
    EXPECT_FALSE(stdfs::exists(tmp.path() / "x"));
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(log.lines[0], std::regex("error extracting tarball into " + dir +
                                                          " after 1 files, 1 dirs, .+: tar contained invalid name error .*")))
        << log.lines[0];
  }
}

TEST(Untar, RefusesLinksDevicesAndFifos) {
  struct Case {
    std::string archive;
    std::string want;
  } cases[] = {
      {TarBuilder().Symlink("link", "/etc").Tar(), "tar file entry link contained unsupported file type Lrwxrwxrwx"},
      {TarBuilder().File("f", "x").Hardlink("hard", "f").Tar(),
       "tar file entry hard contained unsupported file type -rw-r--r--"},
      {TarBuilder().CharDevice("dev").Tar(), "tar file entry dev contained unsupported file type Dcrw-rw-rw-"},
      {TarBuilder().Fifo("fifo").Tar(), "tar file entry fifo contained unsupported file type prw-r--r--"},
  };
  for (const auto& c : cases) {
    testsupport::TempDir tmp;
    LogCapture log;
    EXPECT_EQ(untar(c.archive, (tmp.path() / "out").string(), false).Message(), c.want);
  }
}

// Links that something else put into the target are never followed: not
// for a parent folder of an entry, not for the entry itself.
TEST(Untar, NeverWritesThroughAPlantedSymlink) {
  testsupport::TempDir tmp;
  LogCapture log;
  stdfs::create_directories(tmp.path() / "outside");
  testsupport::WriteFile(tmp.path() / "outside" / "victim", "keep");
  stdfs::create_directories(tmp.path() / "out");
  stdfs::create_symlink(tmp.path() / "outside", tmp.path() / "out" / "sub");
  stdfs::create_symlink(tmp.path() / "outside" / "victim", tmp.path() / "out" / "file");

  auto err = untar(TarBuilder().File("sub/victim", "evil").Tar(), (tmp.path() / "out").string(), false);
  EXPECT_TRUE(err) << "a symlinked parent is refused";
  err = untar(TarBuilder().Dir("sub/new/").Tar(), (tmp.path() / "out").string(), false);
  EXPECT_TRUE(err);
  // An entry named like the link replaces the link instead of writing through it.
  EXPECT_FALSE(untar(TarBuilder().File("file", "fresh").Tar(), (tmp.path() / "out").string(), false));
  EXPECT_EQ(testsupport::ReadFile(tmp.path() / "out" / "file"), "fresh");
  EXPECT_EQ(testsupport::ReadFile(tmp.path() / "outside" / "victim"), "keep");
  EXPECT_FALSE(stdfs::exists(tmp.path() / "outside" / "new"));
}

TEST(Untar, StreamErrors) {
  testsupport::TempDir tmp;
  const auto dir = (tmp.path() / "out").string();
  {
    LogCapture log;
    EXPECT_EQ(untar(TarBuilder().File("a", "b").Tar(), dir, true).Message(),
              "requires gzip-compressed body: gzip: invalid header");
    EXPECT_EQ(untar("", dir, true).Message(), "requires gzip-compressed body: EOF");
  }
  {
    LogCapture log;
    auto err = untar("this is not a tar archive at all, but long enough to be looked at........", dir, false);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message().rfind("tar error: ", 0), 0u) << err.Message();
    ASSERT_EQ(log.lines.size(), 2u);
    EXPECT_EQ(log.lines[0], "tar reading error: " + err.Message().substr(strlen("tar error: ")));
  }
  {
    LogCapture log;
    auto err = untar(TarBuilder().TruncatedFile("t", 4096, std::string(600, 'x')).Tar(false), dir, false);
    EXPECT_EQ(err.Message().rfind("error writing to " + dir + "/t: ", 0), 0u) << err.Message();
  }
}

}  // namespace
