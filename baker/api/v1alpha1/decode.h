// Internals of the image decoder: the document read from its text (JSON, or
// YAML taken in its JSON form) and the typed reading of an Image out of it.
#pragma once

#include <memory>
#include <string_view>

#include "baker/api/v1alpha1/types.h"
#include "platform/errors/error.h"
#include "platform/errors/result.h"

namespace v1alpha1::decode {

// One document, read once and decoded twice: its type metadata first, then
// the Image.
class Document {
 public:
  virtual ~Document() = default;

  // JSON when the first non-blank byte is "{", YAML otherwise. A JSON syntax
  // error reads "couldn't get version/kind; json parse error: <Go's scanner
  // text>"; a YAML one, or a YAML value JSON cannot carry (a collection or
  // null as a key, infinities, NaN), "error converting YAML to JSON: …".
  // Plain YAML scalars resolve by YAML 1.1 rules as Kubernetes tooling does
  // (yes/on/y are true, 0x1F is 31, 1_000 is 1000, timestamps stay texts),
  // mapping keys become texts and are read in sorted order, a repeated key
  // keeping its last value.
  // `data` must outlive the document.
  static Result<std::unique_ptr<Document>> Read(std::string_view data);

  // apiVersion and kind as the type-meta probe reads them: keys matched
  // case-insensitively, both texts or null, the document an object or null.
  virtual errors::Error TypeMeta(GroupVersionKind* gvk) = 0;

  // The Image; keys match exactly, unknown keys are ignored, the first value
  // of the wrong type is the error ("json: cannot unmarshal …").
  virtual errors::Error DecodeImage(Image* out) = 0;
};

}  // namespace v1alpha1::decode
