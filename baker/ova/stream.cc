#include "baker/ova/stream.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/strfmt/strfmt.h"

namespace ova::internal {

namespace {

// Three 4 MiB buffers: one being consumed, one ready, one being read.
constexpr size_t kChunk = 4 << 20;
constexpr size_t kSlots = 3;

}  // namespace

errors::Error streamFile(int fd, const std::function<errors::Error(const char*, size_t)>& consume, int64_t* total) {
  struct Slot {
    std::vector<char> buf = std::vector<char>(kChunk);
    size_t n = 0;
    bool full = false;
  };
  std::vector<Slot> slots(kSlots);
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  int readErrno = 0;

  std::thread reader([&] {
    for (size_t i = 0;; ++i) {
      Slot& s = slots[i % kSlots];
      {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return !s.full || stop; });
        if (stop) return;
      }
      size_t n = 0;
      int err = 0;
      while (n < kChunk) {
        ssize_t r = ::read(fd, s.buf.data() + n, kChunk - n);
        if (r < 0) {
          if (errno == EINTR) continue;
          err = errno;
          break;
        }
        if (r == 0) break;
        n += static_cast<size_t>(r);
      }
      std::lock_guard<std::mutex> lock(mu);
      s.n = err != 0 ? 0 : n;  // a failed read ends the stream with its error
      s.full = true;
      if (err != 0) readErrno = err;
      cv.notify_all();
      if (n == 0 || err != 0) return;  // an empty slot marks the end
    }
  });

  errors::Error result;
  int64_t sum = 0;
  for (size_t i = 0;; ++i) {
    Slot& s = slots[i % kSlots];
    size_t n;
    {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [&] { return s.full; });
      n = s.n;
      if (n == 0) {
        if (readErrno != 0) result = errors::New(strfmt::ErrnoText(readErrno));
        break;
      }
    }
    if (auto err = consume(s.buf.data(), n)) {
      result = err;
      break;
    }
    sum += static_cast<int64_t>(n);
    std::lock_guard<std::mutex> lock(mu);
    s.full = false;
    cv.notify_all();
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    stop = true;
    cv.notify_all();
  }
  reader.join();
  if (total != nullptr) *total = sum;
  return result;
}

ParallelSha256::ParallelSha256() : hasher_(oci::Hasher::Sha256()), thread_([this] { run(); }) {}

ParallelSha256::~ParallelSha256() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void ParallelSha256::run() {
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    cv_.wait(lock, [&] { return busy_ || stop_; });
    if (busy_) {
      const char* data = data_;
      size_t n = n_;
      lock.unlock();
      hasher_.Update(data, n);
      lock.lock();
      busy_ = false;
      cv_.notify_all();
      continue;
    }
    if (stop_) return;
  }
}

void ParallelSha256::Start(const char* data, size_t n) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return !busy_; });
  data_ = data;
  n_ = n;
  busy_ = true;
  cv_.notify_all();
}

void ParallelSha256::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return !busy_; });
}

void ParallelSha256::Update(const char* data, size_t n) {
  Wait();
  hasher_.Update(data, n);
}

std::string ParallelSha256::HexDigest() {
  Wait();
  std::string d = hasher_.Finish();
  size_t colon = d.find(':');
  return colon == std::string::npos ? d : d.substr(colon + 1);
}

}  // namespace ova::internal
