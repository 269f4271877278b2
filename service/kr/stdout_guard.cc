#include "service/kr/stdout_guard.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <streambuf>

#include "platform/fs/fs.h"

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

  // A piece at least as large as the buffer (the output writer hands over
  // 64 KB at a time) goes to the descriptor straight from the caller's memory,
  // after what is buffered: one write instead of eight copies through the buffer.
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    if (n <= epptr() - pptr()) {
      std::memcpy(pptr(), s, static_cast<size_t>(n));
      pbump(static_cast<int>(n));
      return n;
    }
    if (!drain()) return 0;
    if (n < epptr() - pptr()) return xsputn(s, n);  // small: into the emptied buffer
    return writeOut(s, static_cast<size_t>(n)) ? n : 0;
  }

 private:
  bool drain() {
    bool ok = writeOut(pbase(), static_cast<size_t>(pptr() - pbase()));
    setp(buf_, buf_ + sizeof buf_);
    return ok;
  }

  // Writes `left` bytes out; after the first failure everything is dropped, so
  // a broken stream costs nothing more and keeps its first reason. A reader
  // that closed the pipe is not reported to the writer: the rest of the output
  // is simply not wanted.
  bool writeOut(const char* p, size_t left) {
    if (firstError_ == 0) firstError_ = fs::WriteAll(STDOUT_FILENO, std::string_view(p, left));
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
