// Feeds arbitrary bytes to the image configuration decoder, then defaults,
// validates and re-encodes what decoded. Beyond memory and UB errors it checks
// two properties: the JSON form decodes back to the same document, and a disk
// size's canonical text parses back to the same quantity.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "baker/api/v1alpha1/defaults.h"
#include "baker/api/v1alpha1/scheme.h"
#include "baker/bakery/bakery.h"
#include "baker/bakery/validation.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    __builtin_trap();  // reported by libFuzzer with the input
  }
  (void)what;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto codecs = *v1alpha1::NewSchemeAndCodecs();
  const auto decoder = codecs.UniversalDecoder();
  std::string text(reinterpret_cast<const char*>(data), size);

  v1alpha1::Image image;
  if (decoder.Decode(text, &image)) return 0;

  // The JSON form of a decoded document decodes to the same document (texts
  // that were not valid UTF-8 are replaced when written, so they are skipped).
  std::string encoded = v1alpha1::EncodeJSON(image);
  if (encoded.find("\xEF\xBF\xBD") == std::string::npos) {
    v1alpha1::Image again;
    check(!decoder.Decode(encoded, &again), "re-decoding the JSON form failed");
    check(again == image, "the JSON form decoded to another document");
  }

  if (image.spec.diskSize) {
    auto reparsed = quantity::ParseQuantity(image.spec.diskSize->String());
    check(reparsed.ok(), "canonical quantity text does not parse");
    check(reparsed.ok() && reparsed->Cmp(*image.spec.diskSize) == 0, "canonical quantity text changes the value");
    (void)image.spec.diskSize->Value();
  }

  v1alpha1::SetObjectDefaults_Image(&image);
  check(image.spec.repositorySpec.has_value() && image.spec.windowsProperties.has_value() &&
            !image.spec.windowsProperties->productKey.empty(),
        "defaulting left a record absent");
  bakery::BakeConfig config = bakery::BakeConfigOf(image, "");
  (void)bakery::ValidateConfig({"windows"}, config);
  (void)bakery::ValidateConfig({"ubuntu", "quarra", "rhel"}, config);
  for (const auto& repo : image.spec.repositorySpec->repomds) {
    (void)bakery::ParseURL(repo.snapshot);
    (void)bakery::ParseURL(repo.baseURL);
  }
  return 0;
}
