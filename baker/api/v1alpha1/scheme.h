// Registration of the Image type with a resource scheme, and the universal
// decoder that turns YAML or JSON text into an Image.
//
//   auto codecs = v1alpha1::NewSchemeAndCodecs();
//   v1alpha1::Image image;
//   if (auto err = codecs->UniversalDecoder().Decode(bytes, &image)) ...
//   v1alpha1::SetObjectDefaults_Image(&image);
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "baker/api/v1alpha1/types.h"
#include "platform/errors/error.h"
#include "platform/errors/result.h"
#include "platform/kube/scheme.h"

namespace v1alpha1 {

// The group and version of the image configuration.
const kube::GroupVersion& SchemeGroupVersion();

using SchemeStep = std::function<errors::Error(kube::Scheme&)>;

class SchemeBuilder {
 public:
  explicit SchemeBuilder(std::vector<SchemeStep> steps) : steps_(std::move(steps)) {}
  // Applies every step in order; the first error is returned as is.
  errors::Error AddToScheme(kube::Scheme& scheme) const;

 private:
  std::vector<SchemeStep> steps_;
};

// Adds Image and the standard meta kinds of the group version (list, get,
// create, update, patch and delete options, watch events).
errors::Error AddKnownTypes(kube::Scheme& scheme);
const SchemeBuilder& GetSchemeBuilder();
errors::Error AddToScheme(kube::Scheme& scheme);

// Decodes YAML or JSON text (JSON when the first non-blank byte is "{").
// YAML is read in its JSON form; apiVersion and kind are read, the
// missing ones taken from Image; a document naming a kind the scheme does not
// know fails with `no kind "Pod" is registered for version "v1" in scheme "…"`.
// Unknown keys are dropped; values of the wrong type fail like Go's JSON
// decoder ("json: cannot unmarshal number into Go struct field OSSpec.spec.osSpec.name
// of type string"); diskSize is parsed as a quantity. No defaults are applied.
class Decoder {
 public:
  explicit Decoder(std::shared_ptr<const kube::Scheme> scheme) : scheme_(std::move(scheme)) {}
  errors::Error Decode(std::string_view data, Image* into) const;

 private:
  std::shared_ptr<const kube::Scheme> scheme_;
};

class CodecFactory {
 public:
  explicit CodecFactory(std::shared_ptr<const kube::Scheme> scheme) : scheme_(std::move(scheme)) {}
  Decoder UniversalDeserializer() const { return Decoder(scheme_); }
  Decoder UniversalDecoder() const { return Decoder(scheme_); }
  const kube::Scheme& GetScheme() const { return *scheme_; }

 private:
  std::shared_ptr<const kube::Scheme> scheme_;
};

// A fresh scheme with the registration applied, and its codecs.
Result<CodecFactory> NewSchemeAndCodecs();

// The JSON form of an Image, keys in declaration order, empty optional keys
// left out. Decoding the text gives the same Image back.
std::string EncodeJSON(const Image& image);

}  // namespace v1alpha1
