// Any kubeconfig text: loading must not crash, and whatever loads has every
// file path of the document resolved against the kubeconfig's folder.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/kube/kubeconfig.h"

namespace {

void mustBeAbsolute(const std::string& p) {
  if (!p.empty() && p[0] != '/') std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto cfg = kube::Load(text, "/base/dir");
  if (!cfg) return 0;
  for (const auto& [name, c] : cfg->clusters) mustBeAbsolute(c.certificateAuthority);
  for (const auto& [name, a] : cfg->authInfos) {
    mustBeAbsolute(a.clientCertificate);
    mustBeAbsolute(a.clientKey);
    mustBeAbsolute(a.tokenFile);
  }
  return 0;
}
