// Decoding YAML text into generic values and encoding values, both through
// platform/yaml (yaml.v3's rules and layout); a document must be a mapping.
#include <string>

#include "baker/ovayaml/ovayaml.h"
#include "platform/strfmt/strfmt.h"
#include "platform/yaml/reader.h"
#include "platform/yaml/yaml.h"

namespace ovayaml {
namespace {

std::string scalarTagName(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Bool: return "!!bool";
    case Value::Kind::Int:
    case Value::Kind::Uint: return "!!int";
    case Value::Kind::Float: return "!!float";
    default: return "!!str";
  }
}

// One document as a mapping (null gives an empty one), with yaml.v3's message
// for a document of another kind.
Result<YAMLDocument> document(const yaml::RawNode& root) {
  auto v = yaml::Decode(root);
  if (!v) return v.error();
  if (v->IsNull()) return YAMLDocument{};
  if (!v->IsMap()) {
    std::string what = v->IsList() ? "!!seq" : scalarTagName(*v) + " `" + root.value + "`";
    return errors::New(strfmt::Sprintf("yaml: unmarshal errors:\n  line %d: cannot unmarshal %s into map[string]interface {}",
                                       root.line, what));
  }
  return std::move(v->AsMap());
}

}  // namespace

Result<std::vector<YAMLDocument>> DecodeDocuments(std::string_view text) {
  auto raw = yaml::ReadAll(text, yaml::UnmarshalOptions());
  if (!raw) return raw.error();
  std::vector<YAMLDocument> out;
  out.reserve(raw->size());
  for (const auto& r : *raw) {
    auto doc = document(r);
    if (!doc) return doc.error();
    out.push_back(std::move(*doc));
  }
  return out;
}

Result<YAMLDocument> DecodeFirstDocument(std::string_view text) {
  auto raw = yaml::ReadFirst(text, yaml::UnmarshalOptions());
  if (!raw) return raw.error();
  return document(*raw);
}

Result<std::string> MarshalYAMLDocuments(const std::vector<YAMLDocument>& docs) {
  // One stream: "---" before every document but the first, "..." only when
  // the stream itself ends in a "|+" block.
  yaml::Encoder enc;
  for (const auto& doc : docs) enc.Encode(Value(doc));
  return enc.Close();
}

std::string Encode(const Value& value) { return yaml::Marshal(value); }

}  // namespace ovayaml
