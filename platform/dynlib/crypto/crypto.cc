// The libcrypto functions the plug-in calls, each forwarding to libcrypto.so.3
// opened on the first call (see platform/dynlib/dynlib.h).
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "platform/dynlib/dynlib.h"

namespace {
dynlib::Library& cryptoLib() {
  static dynlib::Library lib("libcrypto.so.3", "libssl3");
  return lib;
}
}  // namespace

#define KR_CRYPTO(ret, name, params, args) KR_DYNLIB_FORWARD(cryptoLib(), ret, name, params, args)

KR_CRYPTO(EVP_MD_CTX*, EVP_MD_CTX_new, (void), ())
KR_CRYPTO(void, EVP_MD_CTX_free, (EVP_MD_CTX * ctx), (ctx))
KR_CRYPTO(const EVP_MD*, EVP_sha256, (void), ())
KR_CRYPTO(int, EVP_EncodeBlock, (unsigned char* t, const unsigned char* f, int n), (t, f, n))
KR_CRYPTO(const EVP_MD*, EVP_sha512, (void), ())
KR_CRYPTO(int, EVP_DigestInit_ex, (EVP_MD_CTX * ctx, const EVP_MD* md, ENGINE* engine), (ctx, md, engine))
KR_CRYPTO(int, EVP_DigestUpdate, (EVP_MD_CTX * ctx, const void* data, size_t n), (ctx, data, n))
KR_CRYPTO(int, EVP_DigestFinal_ex, (EVP_MD_CTX * ctx, unsigned char* md, unsigned int* n), (ctx, md, n))

KR_CRYPTO(const char*, X509_verify_cert_error_string, (long code), (code))
