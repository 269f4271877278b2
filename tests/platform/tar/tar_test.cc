/*
 * Exercises the tar package from entry names through extraction. Archives are built with
 * TarBuilder, often with entries a normal writer would not emit, and fed to Reader::Open from
 * memory or from a callback. extract() opens one archive and applies it to a Root, so repeated
 * calls on one Root stack layers. Tests cover name cleaning, mode strings, reading every entry
 * type, gzip and source errors, Root's refusal to follow links, and OCI whiteouts. They also cover
 * a table of escapes that must all fail without touching anything outside the root, and the Writer
 * both to a file and to a callback sink.
 */
#include "platform/tar/tar.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "tests/platform/tar/tar_builder.h"
#include "tests/support/files.h"
#include "tests/support/run_binary.h"

namespace stdfs = std::filesystem;
using tartest::TarBuilder;

namespace {

// Returns the open error if the Reader cannot start, else the statistics from Extract. The Root
// and options carry across calls, which is how later archives act as layers.
Result<tar::ExtractStats> extract(const std::string& archive, tar::Root& root, const tar::ExtractOptions& opt,
                                  tar::Compression c = tar::Compression::kNone) {
  auto r = tar::Reader::Open(tar::FromMemory(archive), c);
  if (!r) return r.error();
  return tar::Extract(*r, root, opt);
}

// Empty components and '.' vanish and a trailing slash is dropped, so "./a//b/" is "a/b" and "."
// is empty. Any '..' component is refused even when the result would stay inside, as with
// "a/../b", while names that merely contain dots, like "..a/b..", pass. Absolute names,
// backslashes and the empty string fail, and IsSafeName agrees on each refusal.
TEST(TarNames, CleanNameAcceptsOrdinaryNamesAndRefusesEscapes) {
  struct Case {
    std::string in;
    std::string want;  // "!" = refused
  } cases[] = {
      {"a/b/c", "a/b/c"}, {"./a//b/", "a/b"}, {".", ""},        {"a/./b", "a/b"}, {"..a/b..", "..a/b.."},
      {"", "!"},          {"/etc/x", "!"},    {"a\\b", "!"},    {"..", "!"},      {"../x", "!"},
      {"a/../b", "!"},    {"a/..", "!"},      {"a/b/../../..", "!"},
  };
  for (const auto& c : cases) {
    auto got = tar::CleanName(c.in);
    if (c.want == "!") {
      EXPECT_FALSE(got.ok()) << c.in;
      EXPECT_FALSE(tar::IsSafeName(c.in)) << c.in;
    } else {
      ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
  EXPECT_EQ(tar::CleanName("../x").error().Message(), "invalid entry name \"../x\"");
}

// The type letters come first, then the rwx bits: 04755 adds u for setuid, 01777 adds t after d
// for sticky, and a character device shows both D and c.
TEST(TarEntries, ModeStringPrintsLikeGo) {
  struct Case {
    tar::EntryType type;
    uint32_t perm;
    const char* want;
  } cases[] = {
      {tar::EntryType::kRegular, 0644, "-rw-r--r--"},   {tar::EntryType::kDirectory, 0755, "drwxr-xr-x"},
      {tar::EntryType::kSymlink, 0777, "Lrwxrwxrwx"},   {tar::EntryType::kCharDevice, 0666, "Dcrw-rw-rw-"},
      {tar::EntryType::kBlockDevice, 0660, "Drw-rw----"}, {tar::EntryType::kFifo, 0644, "prw-r--r--"},
      {tar::EntryType::kRegular, 04755, "urwxr-xr-x"},  {tar::EntryType::kDirectory, 01777, "dtrwxrwxrwx"},
  };
  for (const auto& c : cases) {
    tar::Entry e;
    e.type = c.type;
    e.perm = c.perm;
    EXPECT_EQ(tar::ModeString(e), c.want);
  }
}

TEST(TarReader, ReportsEveryEntryTypeFromAStream) {
  std::string archive = TarBuilder()
                            .Dir("d/")
                            .File("d/f.txt", "hello", 0640, 1234)
                            .Symlink("d/l", "f.txt")
                            .Hardlink("d/h", "d/f.txt")
                            .CharDevice("d/c")
                            .Fifo("d/p")
                            .File("d/gr\xC3\xBC\xC3\x9F" "e.txt", "x")
                            .Gzip();
  // Feed the archive in 7-byte pieces to exercise the callback source.
  size_t pos = 0;
  // The reader must cope with short reads: each call returns at most 7 bytes, and 0 once the
  // archive is used up. kAuto has to notice the gzip header by itself.
  tar::ReadFunc src = [&](char* buf, size_t cap) -> Result<size_t> {
    size_t n = std::min<size_t>({cap, 7, archive.size() - pos});
    std::memcpy(buf, archive.data() + pos, n);
    pos += n;
    return n;
  };
  auto r = tar::Reader::Open(src, tar::Compression::kAuto);
  ASSERT_TRUE(r.ok());
  std::vector<std::pair<std::string, tar::EntryType>> seen;
  tar::Entry e;
  while (true) {
    auto more = r->Next(&e);
    ASSERT_TRUE(more.ok()) << more.error().Message();
    if (!*more) break;
    seen.emplace_back(e.name, e.type);
    // Only the current entry's data can be read here; offering 16 bytes of room yields the 5
    // stored bytes.
    if (e.name == "d/f.txt") {
      EXPECT_EQ(e.perm, 0640u);
      EXPECT_EQ(e.size, 5);
      EXPECT_EQ(e.mtime_sec, 1234);
      char buf[16];
      auto n = r->ReadData(buf, sizeof buf);
      ASSERT_TRUE(n.ok());
      EXPECT_EQ(std::string(buf, *n), "hello");
    }
    if (e.name == "d/l") {
      EXPECT_EQ(e.linkname, "f.txt");
    }
    if (e.name == "d/h") {
      EXPECT_EQ(e.linkname, "d/f.txt");
    }
  }
  // The order matches the archive, and the directory's name keeps its trailing slash.
  std::vector<std::pair<std::string, tar::EntryType>> want = {
      {"d/", tar::EntryType::kDirectory},  {"d/f.txt", tar::EntryType::kRegular},
      {"d/l", tar::EntryType::kSymlink},   {"d/h", tar::EntryType::kHardlink},
      {"d/c", tar::EntryType::kCharDevice}, {"d/p", tar::EntryType::kFifo},
      {"d/gr\xC3\xBC\xC3\x9F" "e.txt", tar::EntryType::kRegular},
  };
  EXPECT_EQ(seen, want);
}

// These errors come from Open itself: empty input gives EOF, the two magic bytes alone give
// unexpected EOF, and an uncompressed tar is rejected as an invalid gzip header.
TEST(TarReader, GzipRequiredChecksTheHeaderAtOpen) {
  EXPECT_EQ(tar::Reader::Open(tar::FromMemory(""), tar::Compression::kGzip).error().Message(), "EOF");
  EXPECT_EQ(tar::Reader::Open(tar::FromMemory("\x1f\x8b"), tar::Compression::kGzip).error().Message(),
            "unexpected EOF");
  EXPECT_EQ(tar::Reader::Open(tar::FromMemory(TarBuilder().File("a", "b").Tar()), tar::Compression::kGzip)
                .error()
                .Message(),
            "gzip: invalid header");
}

// Open with kNone succeeds here without reading, so the source's error shows up at the first Next
// with its text unchanged.
TEST(TarReader, SourceErrorsAndTruncationSurface) {
  auto failing = [](char*, size_t) -> Result<size_t> { return errors::New("disk on fire"); };
  auto r = tar::Reader::Open(failing, tar::Compression::kNone);
  ASSERT_TRUE(r.ok());
  tar::Entry e;
  auto more = r->Next(&e);
  ASSERT_FALSE(more.ok());
  EXPECT_EQ(more.error().Message(), "disk on fire");

  // The header claims 4096 bytes but only 100 follow, with no end blocks. Next still succeeds, and
  // the shortfall appears only when the data is copied.
  std::string truncated = TarBuilder().TruncatedFile("big", 4096, std::string(100, 'x')).Tar(false);
  auto r2 = tar::Reader::Open(tar::FromMemory(truncated), tar::Compression::kNone);
  ASSERT_TRUE(r2.ok());
  ASSERT_TRUE(*r2->Next(&e));
  testsupport::TempDir tmp;
  int fd = ::open((tmp.path() / "out").c_str(), O_RDWR | O_CREAT, 0644);
  auto n = r2->CopyData(fd);
  ::close(fd);
  EXPECT_FALSE(n.ok());
}

// root/link points at outside and root/filelink at outside/victim; each operation below must stop
// at a link rather than pass through it. Operations return an error value that is true on failure,
// so EXPECT_TRUE on MkdirAll means it was refused.
TEST(TarRoot, NeverFollowsALinkOnTheWay) {
  testsupport::TempDir tmp;
  stdfs::create_directories(tmp.path() / "root" / "real");
  stdfs::create_directories(tmp.path() / "outside");
  stdfs::create_symlink(tmp.path() / "outside", tmp.path() / "root" / "link");
  testsupport::WriteFile(tmp.path() / "outside" / "victim", "keep");
  stdfs::create_symlink(tmp.path() / "outside" / "victim", tmp.path() / "root" / "filelink");

  auto root = tar::Root::Open((tmp.path() / "root").string(), false);
  ASSERT_TRUE(root.ok());
  EXPECT_TRUE(root->MkdirAll("link/sub", 0755));
  EXPECT_FALSE(root->CreateFile("link/victim", 0644).ok());
  EXPECT_FALSE(root->CreateFile("filelink", 0644).ok());  // O_NOFOLLOW
  EXPECT_TRUE(root->SetTimes("link/victim", 1, 0));  // an error: the walk refuses the link
  // Replacing a link puts a fresh file in its place and leaves the target alone.
  auto f = root->CreateFile("filelink", 0644, /*replace=*/true);
  ASSERT_TRUE(f.ok()) << f.error().Message();
  ASSERT_EQ(::write(f->fd(), "new", 3), 3);
  EXPECT_FALSE(f->Close());
  EXPECT_EQ(testsupport::ReadFile(tmp.path() / "outside" / "victim"), "keep");
  EXPECT_FALSE(stdfs::is_symlink(tmp.path() / "root" / "filelink"));
  // RemoveAll removes the link itself, not what it points to.
  EXPECT_FALSE(root->RemoveAll("link"));
  EXPECT_TRUE(stdfs::exists(tmp.path() / "outside" / "victim"));
  // If outside/sub existed, the refused MkdirAll would have written through the link.
  EXPECT_FALSE(stdfs::exists(tmp.path() / "outside" / "sub"));
}

// Layer one makes a/x, a/y, b and c (4 files; the directory is not counted) plus one hardlink and
// one symlink (2 links). In layer two the opaque marker clears what earlier layers put in a, yet
// a/z from the same layer stays even though it comes first. .wh.b deletes b, neither marker
// becomes a file, and c is overwritten. s becomes a real directory, which symlink_status shows
// because it does not follow links.
TEST(TarExtract, OCILayersApplyWhiteoutsAndReplaceEntries) {
  testsupport::TempDir tmp;
  auto root = tar::Root::Open((tmp.path() / "img").string(), true);
  ASSERT_TRUE(root.ok());
  tar::ExtractOptions opt;
  opt.allow_symlinks = opt.allow_hardlinks = true;
  opt.whiteouts = tar::Whiteouts::kOCI;

  std::string layer1 = TarBuilder()
                           .Dir("a/")
                           .File("a/x", "1")
                           .File("a/y", "1")
                           .File("b", "1")
                           .File("c", "old")
                           .Hardlink("a/hx", "a/x")
                           .Symlink("s", "a/x")
                           .Tar();
  auto s1 = extract(layer1, *root, opt);
  ASSERT_TRUE(s1.ok()) << s1.error().Message();
  EXPECT_EQ(s1->files, 4);
  EXPECT_EQ(s1->links, 2);

  std::string layer2 = TarBuilder()
                           .File("a/z", "2")  // this layer's entry survives the opaque marker
                           .File("a/.wh..wh..opq", "")
                           .File(".wh.b", "")
                           .File("c", "new")
                           .Dir("s/")  // a directory replaces a symlink
                           .Tar();
  auto s2 = extract(layer2, *root, opt);
  ASSERT_TRUE(s2.ok()) << s2.error().Message();

  const stdfs::path img = tmp.path() / "img";
  EXPECT_TRUE(stdfs::exists(img / "a" / "z"));
  EXPECT_FALSE(stdfs::exists(img / "a" / "x"));
  EXPECT_FALSE(stdfs::exists(img / "a" / "hx"));
  EXPECT_FALSE(stdfs::exists(img / "b"));
  EXPECT_FALSE(stdfs::exists(img / ".wh.b"));
  EXPECT_FALSE(stdfs::exists(img / "a" / ".wh..wh..opq"));
  EXPECT_EQ(testsupport::ReadFile(img / "c"), "new");
  EXPECT_TRUE(stdfs::is_directory(stdfs::symlink_status(img / "s")));
}

// The safety table of the generic extractor: every archive must fail and
// nothing may appear outside the root.
TEST(TarExtract, RefusesEverythingThatWouldLeaveTheRoot) {
  // A symlink pointing out of the root may itself be created. What must fail is any later write,
  // directory or hardlink through it, whether it comes in the same archive or a later one. A
  // device fails even with links allowed.
  struct Case {
    const char* what;
    std::vector<std::string> layers;
  } cases[] = {
      {"dotdot", {TarBuilder().File("../escape", "x").Tar()}},
      {"nested dotdot", {TarBuilder().File("a/../../escape", "x").Tar()}},
      {"absolute", {TarBuilder().File("/tmp/escape", "x").Tar()}},
      {"backslash", {TarBuilder().File("a\\..\\escape", "x").Tar()}},
      {"empty", {TarBuilder().File("", "x").Tar()}},
      {"hardlink outside", {TarBuilder().Hardlink("h", "../outside/victim").Tar()}},
      {"absolute hardlink", {TarBuilder().Hardlink("h", "/etc/passwd").Tar()}},
      {"device", {TarBuilder().CharDevice("dev").Tar()}},
      {"symlink then write through it (one archive)",
       {TarBuilder().Symlink("l", "../outside").File("l/escape", "x").Tar()}},
      {"symlink plant, then write through it (two archives)",
       {TarBuilder().Symlink("l", "../outside").Tar(), TarBuilder().File("l/escape", "x").Tar()}},
      {"symlink plant, then a directory through it",
       {TarBuilder().Symlink("l", "../outside").Tar(), TarBuilder().Dir("l/sub/").Tar()}},
      {"symlink plant, then hardlink through it",
       {TarBuilder().Symlink("l", "../outside").Tar(), TarBuilder().Hardlink("h", "l/victim").Tar()}},
  };
  // Each case gets a fresh temp dir with outside/victim beside the root, so an escape would show
  // as a new file there, a changed victim, or an escape file.
  for (const auto& c : cases) {
    testsupport::TempDir tmp;
    stdfs::create_directories(tmp.path() / "outside");
    testsupport::WriteFile(tmp.path() / "outside" / "victim", "keep");
    auto root = tar::Root::Open((tmp.path() / "root").string(), true);
    ASSERT_TRUE(root.ok());
    tar::ExtractOptions opt;
    opt.allow_symlinks = opt.allow_hardlinks = true;
    opt.whiteouts = tar::Whiteouts::kOCI;
    // Earlier layers apply cleanly; the last one is refused.
    for (size_t i = 0; i < c.layers.size(); i++) {
      auto st = extract(c.layers[i], *root, opt);
      bool last = i + 1 == c.layers.size();
      EXPECT_EQ(st.ok(), !last) << c.what << " layer " << i << (st.ok() ? "" : ": " + st.error().Message());
    }
    std::vector<std::string> outside;
    // Only file names are collected, so a new entry anywhere under outside makes the list differ
    // from {victim}.
    for (const auto& e : stdfs::recursive_directory_iterator(tmp.path() / "outside")) outside.push_back(e.path().filename());
    EXPECT_EQ(outside, std::vector<std::string>{"victim"}) << c.what;
    EXPECT_EQ(testsupport::ReadFile(tmp.path() / "outside" / "victim"), "keep") << c.what;
    EXPECT_FALSE(stdfs::exists(tmp.path() / "escape")) << c.what;
    EXPECT_FALSE(stdfs::exists("/tmp/escape")) << c.what;
  }
}

// 70000 bytes is 136 full blocks plus 368 bytes, so the writer must pad the last block, and the
// archive size must still be a multiple of 512. The extraction counts two files because the
// directory is not counted.
TEST(TarWriter, WritesFilesThatReadBack) {
  testsupport::TempDir tmp;
  testsupport::WriteFile(tmp.path() / "src.bin", std::string(70000, 'z'));
  auto w = tar::Writer::Create((tmp.path() / "out.tar").string());
  ASSERT_TRUE(w.ok());
  EXPECT_FALSE(w->AddDirectory("dir", 0755));
  EXPECT_FALSE(w->AddFile("dir/src.bin", (tmp.path() / "src.bin").string()));
  EXPECT_FALSE(w->AddBytes("x.mf", "SHA256(a)= 00\n", 0644));
  EXPECT_FALSE(w->Close());

  auto root = tar::Root::Open((tmp.path() / "x").string(), true);
  ASSERT_TRUE(root.ok());
  auto st = extract(testsupport::ReadFile(tmp.path() / "out.tar"), *root, {});
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_EQ(st->files, 2);
  EXPECT_EQ(testsupport::ReadFile(tmp.path() / "x" / "dir" / "src.bin"), std::string(70000, 'z'));
  EXPECT_EQ(testsupport::ReadFile(tmp.path() / "x" / "x.mf"), "SHA256(a)= 00\n");
  EXPECT_EQ(stdfs::file_size(tmp.path() / "out.tar") % 512, 0u);
}

// BeginFile sends the header to the sink at once, and WriteData passes the caller's buffer
// through. The 1 MiB payload is a multiple of 512, so no padding comes before the next header and
// the substring from before starts exactly at it. 9<<30 = 9663676416 needs more than the 11 octal
// digits of the ustar size field, so a pax 'x' header carries the size.
TEST(TarWriter, StreamsToASinkWithPaxOnlyWhereUstarCannotHoldAValue) {
  std::string out;
  std::vector<const char*> pointers;
  auto w = tar::Writer::Create([&](const char* data, size_t n) -> errors::Error {
    out.append(data, n);
    pointers.push_back(data);
    return {};
  });
  ASSERT_TRUE(w.ok());
  std::string payload(1 << 20, 'd');
  ASSERT_FALSE(w->BeginFile("small.ovf", 0644, static_cast<int64_t>(payload.size())));
  ASSERT_EQ(out.size(), 512u);  // the header arrives at once, unbuffered
  EXPECT_EQ(out[156], '0');
  EXPECT_EQ(out.substr(257, 6), std::string("ustar\0", 6));
  EXPECT_EQ(out.substr(136, 11), "00000000000");  // modification time 0
  EXPECT_EQ(out.substr(265, 32), std::string(32, '\0'));  // no owner name
  ASSERT_FALSE(w->WriteData(payload.data(), payload.size()));
  // The data reached the sink as the caller's own buffer, not a copy.
  EXPECT_NE(std::find(pointers.begin(), pointers.end(), payload.data()), pointers.end());

  // A member over 8 GiB: its size goes into a pax record.
  const size_t before = out.size();
  const int64_t big = int64_t{9} << 30;
  ASSERT_FALSE(w->BeginFile("disk.vmdk", 0644, big));
  const std::string hdr = out.substr(before);
  EXPECT_EQ(hdr[156], 'x');
  EXPECT_NE(hdr.find("size=9663676416\n"), std::string::npos);
  EXPECT_EQ(hdr.size(), 512u * 3);  // pax header, its record block, the member's header

  // A sink failure is the error of the call that wrote.
  auto failing = tar::Writer::Create([](const char*, size_t) { return errors::New("disk full"); });
  ASSERT_TRUE(failing.ok());
  // The sink fails on its first write, so BeginFile returns that error with its message unchanged.
  auto err = failing->BeginFile("a", 0644, 1);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "disk full");
}

}  // namespace
