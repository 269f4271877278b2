#include "service/kr/stdout_guard.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <iostream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

// Runs `write` with descriptor 1 pointing at `fd` and std::cout guarded;
// returns FlushStdout's errno and whether std::cout was still good before it.
std::pair<int, bool> withStdoutOn(int fd, const std::function<void()>& write) {
  std::cout.flush();
  int saved = dup(STDOUT_FILENO);
  std::streambuf* before = std::cout.rdbuf();
  dup2(fd, STDOUT_FILENO);
  kr::internal::GuardStdout();
  write();
  bool good = std::cout.good();
  int err = kr::internal::FlushStdout();
  std::cout.rdbuf(before);
  std::cout.clear();
  dup2(saved, STDOUT_FILENO);
  close(saved);
  return {err, good};
}

TEST(StdoutGuard, SmallAndLargePiecesArriveInOrder) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  });
  // Pieces below, at and far above the buffer's size, some crossing its end.
  std::string want;
  auto res = withStdoutOn(p[1], [&] {
    for (size_t n : {3u, 8189u, 1u, 70000u, 5u, 8192u, 100u, 8191u, 2u, 200000u, 7u}) {
      std::string piece(n, static_cast<char>('a' + want.size() % 26));
      want += piece;
      std::cout.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    }
    std::cout << 'z';
    want += 'z';
  });
  close(p[1]);
  reader.join();
  close(p[0]);
  EXPECT_EQ(res.first, 0);
  EXPECT_TRUE(res.second);
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << "the bytes arrived out of order";
}

// The output writer stops at the first failed piece; the reason is reported
// once all is written.
TEST(StdoutGuard, FullDiskFailsTheStreamAndIsReported) {
  int fd = open("/dev/full", O_WRONLY);
  ASSERT_GE(fd, 0);
  auto res = withStdoutOn(fd, [] {
    std::cout << "head";
    std::string big(100000, 'x');
    std::cout.write(big.data(), static_cast<std::streamsize>(big.size()));
  });
  close(fd);
  EXPECT_EQ(res.first, ENOSPC);
  EXPECT_FALSE(res.second);
}

}  // namespace
