#include "service/kr/stdout_guard.h"

#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <streambuf>

namespace kr::internal {

namespace {

class GuardedBuf : public std::streambuf {
 public:
  GuardedBuf() { setp(buf_, buf_ + sizeof buf_); }
  int firstError() const { return firstError_; }

 protected:
  int_type overflow(int_type ch) override {
    if (!drain()) return traits_type::eof();
    if (!traits_type::eq_int_type(ch, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(ch);
      pbump(1);
    }
    return traits_type::not_eof(ch);
  }
  int sync() override { return drain() ? 0 : -1; }

 private:
  // Writes the buffer out; after the first failure everything is dropped, so a
  // broken stream costs nothing more and keeps its first reason. A reader that
  // closed the pipe is not reported to the writer: the rest of the output is
  // simply not wanted.
  bool drain() {
    const char* p = pbase();
    size_t left = static_cast<size_t>(pptr() - pbase());
    while (left > 0 && firstError_ == 0) {
      ssize_t n = ::write(STDOUT_FILENO, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        firstError_ = n < 0 ? errno : EIO;
        break;
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
    setp(buf_, buf_ + sizeof buf_);
    return firstError_ == 0 || firstError_ == EPIPE;
  }

  char buf_[8192];
  int firstError_ = 0;
};

// Never destroyed: std::cout is flushed once more after static destructors ran.
GuardedBuf& guarded() {
  static GuardedBuf* buf = new GuardedBuf;
  return *buf;
}

}  // namespace

bool IsClosedPipe(int err) { return err == EPIPE; }

void GuardStdout() { std::cout.rdbuf(&guarded()); }

int FlushStdout() {
  std::cout.flush();
  std::cout.clear();
  return guarded().firstError();
}

}  // namespace kr::internal
