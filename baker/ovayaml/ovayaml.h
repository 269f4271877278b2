// The YAML document manager: reads a YAML file, reads and sets nested fields
// (each set is a parse, change and rewrite of the whole file), decodes and
// encodes multi-document streams, and replaces text inside decoded values.
//
// Decoding follows the plain-scalar rules of Go's yaml.v3 into generic values
// (integers, floats, booleans, null, text; timestamps stay text), and
// encoding writes yaml.v3's layout: four-blank indentation, sorted keys,
// quotes only where a plain scalar would read back differently.
//
//   auto m = ovayaml::NewYAMLManager("release.yaml");
//   auto name = m->GetNestedField({"metadata", "name"});   // std::optional<Value>
//   m->SetNestedField({"spec", "version"}, ovayaml::Value("v1.2.3"));
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/error.h"
#include "platform/errors/result.h"
#include "platform/generic/value.h"

namespace ovayaml {

// Decoded values are generic values; a document is a mapping from text keys
// to values of any kind. Key order is not kept; the encoder sorts keys.
using Value = generic::Value;
using List = Value::ListType;
using YAMLDocument = Value::MapType;

class Manager {
 public:
  std::string filename;  // the file's path
  std::string Content;   // the file's bytes as last read

  // Reads the file again into Content and decodes its first document as a
  // mapping (an empty or null document gives an empty mapping).
  // "failed to read YAML file %s: %w", "failed to unmarshal YAML content: %w".
  Result<YAMLDocument> parse();

  // Encodes `doc` and writes it to `path` (0644, created or truncated).
  // "failed to marshal YAML content: %w", "failed to write YAML file %s: %w".
  errors::Error write(const std::string& path, const YAMLDocument& doc) const;

  // Sets the value at `keys` (at least one), creating or replacing
  // intermediate mappings, and rewrites the file.
  errors::Error SetNestedField(const std::vector<std::string>& keys, const Value& value);

  // The value at `keys` in a fresh parse of the file, or nothing when the
  // file cannot be read or parsed, `keys` is empty, a key is missing or an
  // intermediate value is not a mapping.
  std::optional<Value> GetNestedField(const std::vector<std::string>& keys);

  // All documents of the file in order ("failed to open YAML file %s: %w",
  // "failed to decode YAML document: %w").
  Result<std::vector<YAMLDocument>> UnmarshalYAMLDocuments() const;
};

Result<Manager> NewYAMLManager(const std::string& path);

// The documents as one text, "---" lines between them.
// "failed to encode yaml document: %v".
Result<std::string> MarshalYAMLDocuments(const std::vector<YAMLDocument>& docs);

// A copy of `value` with every occurrence of `old_text` in text values
// replaced by `new_text` (keys unchanged).
Value ReplaceStringInDoc(const Value& value, std::string_view old_text, std::string_view new_text);

// Codec primitives, exposed for the callers above and for tests.
// Decodes every document of a stream (a null document gives an empty mapping;
// a document that is not a mapping is an error).
Result<std::vector<YAMLDocument>> DecodeDocuments(std::string_view text);
// Decodes the first document (none, or a null one, gives an empty mapping).
Result<YAMLDocument> DecodeFirstDocument(std::string_view text);
// Encodes one value in yaml.v3's layout, ending with a line break.
std::string Encode(const Value& value);

}  // namespace ovayaml
