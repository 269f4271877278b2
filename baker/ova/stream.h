// Streaming pieces of the OVA assembly: a file read ahead on a helper thread,
// and a SHA-256 that runs on a helper thread while the caller writes the same
// bytes. Memory stays bounded (a few fixed buffers) whatever the file size.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/errors/error.h"
#include "platform/oci/digest.h"

namespace ova::internal {

// Reads `fd` to its end, handing the chunks in order to `consume` while the
// next ones are read. A read error is returned as is; an error of `consume`
// stops the reading and is returned. *total receives the bytes read.
errors::Error streamFile(int fd, const std::function<errors::Error(const char*, size_t)>& consume,
                         int64_t* total = nullptr);

// SHA-256 whose large updates run on a helper thread: Start hands the bytes
// over and returns at once, Wait returns when they are hashed. The bytes must
// stay valid and unchanged until Wait returns.
class ParallelSha256 {
 public:
  ParallelSha256();
  ~ParallelSha256();
  ParallelSha256(const ParallelSha256&) = delete;
  ParallelSha256& operator=(const ParallelSha256&) = delete;

  void Start(const char* data, size_t n);
  void Wait();
  // Hashes on the calling thread (after any started work).
  void Update(const char* data, size_t n);
  // 64 lower-case hexadecimal digits.
  std::string HexDigest();

 private:
  void run();

  oci::Hasher hasher_;
  std::mutex mu_;
  std::condition_variable cv_;
  const char* data_ = nullptr;
  size_t n_ = 0;
  bool busy_ = false;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace ova::internal
