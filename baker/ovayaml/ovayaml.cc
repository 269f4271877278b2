#include "baker/ovayaml/ovayaml.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/strfmt/strfmt.h"

namespace ovayaml {
namespace {

// Reads a whole file; the error is Go's *PathError text.
Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return strfmt::PathError("open", path, errno);
  std::string out;
  char buf[1 << 16];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return strfmt::PathError("read", path, e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

errors::Error writeFile(const std::string& path, std::string_view data, mode_t perm) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, perm);
  if (fd < 0) return strfmt::PathError("open", path, errno);
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t w = ::write(fd, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return strfmt::PathError("write", path, e);
    }
    p += w;
    left -= static_cast<size_t>(w);
  }
  if (::close(fd) != 0) return strfmt::PathError("close", path, errno);
  return {};
}

// Go's strings.ReplaceAll, including its rule for an empty `old` (the new
// text goes before every rune and at the end).
std::string replaceAll(const std::string& s, std::string_view old_text, std::string_view new_text) {
  std::string out;
  if (old_text.empty()) {
    out.reserve(s.size() + (s.size() + 1) * new_text.size());
    for (size_t i = 0; i < s.size();) {
      out += new_text;
      size_t w = 1;
      auto c = static_cast<unsigned char>(s[i]);
      size_t want = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      // Only a complete, well-formed sequence counts as one rune.
      bool ok = i + want <= s.size();
      for (size_t k = 1; ok && k < want; k++) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
      if (ok) w = want;
      out.append(s, i, w);
      i += w;
    }
    out += new_text;
    return out;
  }
  size_t pos = 0;
  while (true) {
    size_t hit = s.find(old_text, pos);
    if (hit == std::string::npos) break;
    out.append(s, pos, hit - pos);
    out += new_text;
    pos = hit + old_text.size();
  }
  out.append(s, pos, std::string::npos);
  return out;
}

}  // namespace

Result<Manager> NewYAMLManager(const std::string& path) {
  auto content = readFile(path);
  if (!content) return strfmt::Errorf("failed to read YAML file %s: %w", path, content.error());
  Manager m;
  m.filename = path;
  m.Content = std::move(*content);
  return m;
}

Result<YAMLDocument> Manager::parse() {
  auto content = readFile(filename);
  if (!content) return strfmt::Errorf("failed to read YAML file %s: %w", filename, content.error());
  Content = std::move(*content);
  auto doc = DecodeFirstDocument(Content);
  if (!doc) return strfmt::Errorf("failed to unmarshal YAML content: %w", doc.error());
  return doc;
}

errors::Error Manager::write(const std::string& path, const YAMLDocument& doc) const {
  std::string text = Encode(Value(doc));
  if (auto err = writeFile(path, text, 0644)) return strfmt::Errorf("failed to write YAML file %s: %w", path, err);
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
  auto content = readFile(filename);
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
      return Value(replaceAll(value.AsString(), old_text, new_text));
    default:
      return value;
  }
}

}  // namespace ovayaml
