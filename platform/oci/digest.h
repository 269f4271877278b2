// Content digests ("sha256:<hex>", "sha512:<hex>") computed while bytes stream.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/errors/result.h"

namespace oci {

class Hasher {
 public:
  // A hasher for the algorithm named by `digest` ("sha256:..." or "sha512:...").
  static Result<Hasher> ForDigest(std::string_view digest);
  static Hasher Sha256();

  Hasher(Hasher&&) noexcept;
  Hasher& operator=(Hasher&&) noexcept;
  ~Hasher();

  void Update(const void* data, size_t n);
  // "algo:hex" of everything given so far; the hasher is finished afterwards.
  std::string Finish();

 public:
  struct Impl;  // defined in digest.cc

 private:
  explicit Hasher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// "sha256:<hex>" of a whole text.
std::string Sha256Digest(std::string_view data);

}  // namespace oci
