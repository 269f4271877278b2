// Internals of the image decoder: the JSON value tree that both input forms
// are turned into, and the typed reading of an Image out of it.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "baker/api/v1alpha1/types.h"
#include "platform/errors/error.h"
#include "platform/errors/result.h"

namespace v1alpha1::jsontree {

// One JSON text; duplicate keys keep the last value.
Result<nlohmann::json> ParseJSON(std::string_view text);

// The first document of a YAML stream in its JSON form, with YAML 1.1 plain
// scalars resolved as Kubernetes tooling does (yes/on/y are true, 0x1F is 31,
// 1_000 is 1000, timestamps stay texts). Errors read "yaml: line N: …".
Result<nlohmann::json> YAMLToJSON(std::string_view text);

// "string", "number", "bool", "array", "object" or "null".
std::string KindOf(const nlohmann::json& v);

// Reads an Image from its JSON form; unknown keys are ignored.
errors::Error DecodeImage(const nlohmann::json& doc, Image* out);

}  // namespace v1alpha1::jsontree
