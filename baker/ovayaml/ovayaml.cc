#include "baker/ovayaml/ovayaml.h"

#include "platform/fs/fs.h"
#include "platform/strfmt/strfmt.h"
#include "platform/text/text.h"

namespace ovayaml {
Result<Manager> NewYAMLManager(const std::string& path) {
  auto content = fs::ReadFile(path, fs::kMaxDocumentBytes);
  if (!content) return strfmt::Errorf("failed to read YAML file %s: %w", path, content.error());
  Manager m;
  m.filename = path;
  m.Content = std::move(*content);
  return m;
}

Result<YAMLDocument> Manager::parse() {
  auto content = fs::ReadFile(filename, fs::kMaxDocumentBytes);
  if (!content) return strfmt::Errorf("failed to read YAML file %s: %w", filename, content.error());
  Content = std::move(*content);
  auto doc = DecodeFirstDocument(Content);
  if (!doc) return strfmt::Errorf("failed to unmarshal YAML content: %w", doc.error());
  return doc;
}

errors::Error Manager::write(const std::string& path, const YAMLDocument& doc) const {
  std::string text = Encode(Value(doc));
  if (auto err = fs::WriteFileAtomic(path, text, 0644)) return strfmt::Errorf("failed to write YAML file %s: %w", path, err);
  return {};
}

errors::Error Manager::SetNestedField(const std::vector<std::string>& keys, const Value& value) {
  if (keys.empty()) return errors::New("no keys given to set a nested field");
  auto doc = parse();
  if (!doc) return strfmt::Errorf("failed to parse YAML before setting field: %w", doc.error());
  YAMLDocument* cur = &*doc;
  for (size_t i = 0; i + 1 < keys.size(); i++) {
    Value& next = (*cur)[keys[i]];
    if (!next.IsMap()) next = Value(YAMLDocument{});
    cur = &next.AsMap();
  }
  (*cur)[keys.back()] = value;
  return write(filename, *doc);
}

std::optional<Value> Manager::GetNestedField(const std::vector<std::string>& keys) {
  if (keys.empty()) return std::nullopt;
  auto doc = parse();
  if (!doc) return std::nullopt;
  const YAMLDocument* cur = &*doc;
  for (size_t i = 0; i < keys.size(); i++) {
    auto it = cur->find(keys[i]);
    if (it == cur->end()) return std::nullopt;
    if (i + 1 == keys.size()) return it->second;
    if (!it->second.IsMap()) return std::nullopt;
    cur = &it->second.AsMap();
  }
  return std::nullopt;
}

Result<std::vector<YAMLDocument>> Manager::UnmarshalYAMLDocuments() const {
  auto content = fs::ReadFile(filename, fs::kMaxDocumentBytes);
  if (!content) return strfmt::Errorf("failed to open YAML file %s: %w", filename, content.error());
  auto docs = DecodeDocuments(*content);
  if (!docs) return strfmt::Errorf("failed to decode YAML document: %w", docs.error());
  return docs;
}

Value ReplaceStringInDoc(const Value& value, std::string_view old_text, std::string_view new_text) {
  switch (value.kind()) {
    case Value::Kind::Map: {
      YAMLDocument out;
      for (const auto& [k, v] : value.AsMap()) out.emplace(k, ReplaceStringInDoc(v, old_text, new_text));
      return Value(std::move(out));
    }
    case Value::Kind::List: {
      List out;
      out.reserve(value.AsList().size());
      for (const auto& v : value.AsList()) out.push_back(ReplaceStringInDoc(v, old_text, new_text));
      return Value(std::move(out));
    }
    case Value::Kind::String:
      return Value(text::ReplaceAll(value.AsString(), old_text, new_text));
    default:
      return value;
  }
}

}  // namespace ovayaml
