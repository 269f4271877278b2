#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iterator>
#include <string>

#include "platform/strfmt/strfmt.h"
#include "runtime/config/config.h"
#include "runtime/config/types/document.h"

namespace config {

namespace {

// The file's content; nullopt when it cannot be read (missing, a directory,
// no permission), which the store treats like an empty file.
std::optional<std::string> readWholeFile(const std::string& path) {
  if (path.empty()) return std::nullopt;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    close(fd);
    return std::nullopt;
  }
  std::string data;
  if (st.st_size > 0) data.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return data;
}

// A fresh document: the mapping of an empty configuration.
types::DocNode newClientConfigNode() { return types::EncodeClientConfig(types::ClientConfig{}); }

errors::Error constructError(errors::Error cause) {
  return strfmt::Errorf("failed to construct struct from config data: %w", cause);
}

// The file's document: null when there is none, otherwise a mapping.
Result<types::DocNode> parseConfigDocument(std::string_view data) {
  if (data.empty()) return types::DocNode{};
  auto doc = types::ParseDocument(data);
  if (!doc) return constructError(doc.error());
  if (!doc->IsNull() && !doc->IsMapping()) {
    std::string kind = doc->ShortTag();
    if (doc->IsScalar()) kind += " `" + doc->value + "`";
    return constructError(strfmt::Errorf(
        "yaml: unmarshal errors:\n  line %d: cannot unmarshal %s into types.ClientConfig", doc->line, kind));
  }
  return doc;
}

}  // namespace

Result<types::DocNode> ParseClientConfigNode(std::string_view data) {
  auto doc = parseConfigDocument(data);
  if (!doc) return doc.error();
  // The file's top-level entries go under a fresh (block style) document.
  types::DocNode root = newClientConfigNode();
  auto& entries = doc->children;
  root.children.insert(root.children.end(), std::make_move_iterator(entries.begin()),
                       std::make_move_iterator(entries.end()));
  return root;
}

Result<types::ClientConfig> ConvertNodeToClientConfig(const types::DocNode& node) {
  auto cfg = types::DecodeClientConfig(node);
  if (!cfg) return strfmt::Errorf("failed to convert node to ClientConfig: %w", cfg.error());
  return cfg;
}

namespace {

// The file's content, or "" when it cannot be read.
Result<std::string> readConfigFile() {
  auto path = ClientConfigPath();
  if (!path) return strfmt::Errorf("failed getting client config path: %w", path.error());
  return readWholeFile(*path).value_or(std::string());
}

}  // namespace

Result<types::DocNode> GetClientConfigNodeNoLock() {
  auto data = readConfigFile();
  if (!data) return data.error();
  return ParseClientConfigNode(*data);
}

// Decodes straight from the parsed document; the result equals decoding the
// tree of GetClientConfigNodeNoLock, without building it.
Result<types::ClientConfig> GetClientConfigNoLock() {
  auto data = readConfigFile();
  if (!data) return data.error();
  auto doc = parseConfigDocument(*data);
  if (!doc) return doc.error();
  auto cfg = types::DecodeClientConfig(*doc);
  if (!cfg) return strfmt::Errorf("failed to convert node to ClientConfig: %w", cfg.error());
  return cfg;
}

Result<std::map<types::ContextType, types::Context>> GetAllActiveContextsMap() {
  auto cfg = GetClientConfigNoLock();
  if (!cfg) return cfg.error();
  return cfg->GetAllActiveContextsMap();
}

}  // namespace config
