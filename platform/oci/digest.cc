#include "platform/oci/digest.h"

#include <openssl/evp.h>

#include "platform/strfmt/strfmt.h"

namespace oci {

struct Hasher::Impl {
  EVP_MD_CTX* ctx = nullptr;
  std::string algo;
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Hasher::Hasher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;
Hasher::~Hasher() = default;

namespace {
std::unique_ptr<Hasher::Impl> makeImpl(const EVP_MD* md, std::string algo) {
  auto impl = std::make_unique<Hasher::Impl>();
  impl->ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(impl->ctx, md, nullptr);
  impl->algo = std::move(algo);
  return impl;
}
}  // namespace

Hasher Hasher::Sha256() { return Hasher(makeImpl(EVP_sha256(), "sha256")); }

Result<Hasher> Hasher::ForDigest(std::string_view digest) {
  std::string_view algo = digest.substr(0, digest.find(':'));
  if (algo == "sha256") return Hasher(makeImpl(EVP_sha256(), "sha256"));
  if (algo == "sha512") return Hasher(makeImpl(EVP_sha512(), "sha512"));
  return strfmt::Errorf("unsupported digest algorithm in %q", digest);
}

void Hasher::Update(const void* data, size_t n) { EVP_DigestUpdate(impl_->ctx, data, n); }

std::string Hasher::Finish() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, md, &len);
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
