#include "platform/oci/digest.h"

// OpenSSL's direct SHA-2 functions, not the EVP interface: EVP finds its
// algorithms through the provider tables, and linking those brings some 340 KB
// of pointer tables into the executable that the loader relocates, page by page,
// at every start of the plug-in. The direct functions run the same code.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <variant>

#include "platform/strfmt/strfmt.h"

namespace oci {

struct Hasher::Impl {
  std::variant<SHA256_CTX, SHA512_CTX> ctx;
  std::string algo;
};

Hasher::Hasher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;
Hasher::~Hasher() = default;

namespace {
std::unique_ptr<Hasher::Impl> sha256() {
  auto impl = std::make_unique<Hasher::Impl>();
  SHA256_Init(&impl->ctx.emplace<SHA256_CTX>());
  impl->algo = "sha256";
  return impl;
}

std::unique_ptr<Hasher::Impl> sha512() {
  auto impl = std::make_unique<Hasher::Impl>();
  SHA512_Init(&impl->ctx.emplace<SHA512_CTX>());
  impl->algo = "sha512";
  return impl;
}
}  // namespace

Hasher Hasher::Sha256() { return Hasher(sha256()); }

Result<Hasher> Hasher::ForDigest(std::string_view digest) {
  std::string_view algo = digest.substr(0, digest.find(':'));
  if (algo == "sha256") return Hasher(sha256());
  if (algo == "sha512") return Hasher(sha512());
  return strfmt::Errorf("unsupported digest algorithm in %q", digest);
}

void Hasher::Update(const void* data, size_t n) {
  if (auto* c = std::get_if<SHA256_CTX>(&impl_->ctx)) {
    SHA256_Update(c, data, n);
  } else {
    SHA512_Update(&std::get<SHA512_CTX>(impl_->ctx), data, n);
  }
}

std::string Hasher::Finish() {
  unsigned char md[SHA512_DIGEST_LENGTH];
  unsigned int len = 0;
  if (auto* c = std::get_if<SHA256_CTX>(&impl_->ctx)) {
    SHA256_Final(md, c);
    len = SHA256_DIGEST_LENGTH;
  } else {
    SHA512_Final(md, &std::get<SHA512_CTX>(impl_->ctx));
    len = SHA512_DIGEST_LENGTH;
  }
  static const char* hex = "0123456789abcdef";
  std::string out = impl_->algo + ":";
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(hex[md[i] >> 4]);
    out.push_back(hex[md[i] & 15]);
  }
  return out;
}

std::string Sha256Digest(std::string_view data) {
  Hasher h = Hasher::Sha256();
  h.Update(data.data(), data.size());
  return h.Finish();
}

}  // namespace oci
