#include <fcntl.h>

#include <cerrno>
#include <iterator>
#include <optional>
#include <string>

#include "platform/fs/fs.h"
#include "platform/strfmt/strfmt.h"
#include "runtime/config/config.h"
#include "runtime/config/paths.h"
#include "runtime/config/types/document.h"

namespace config {

namespace {

// The file's content. A file that is not there or may not be opened is no
// configuration (nullopt), which the store treats like an empty file. Anything
// else in its place (a folder, FIFO or device) or a file above the document cap
// is an error naming the path, found without waiting on it.
Result<std::optional<std::string>> readWholeFile(const std::string& path) {
  if (path.empty()) return std::optional<std::string>();
  auto f = fs::Open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK);
  if (!f) {
    if (errno == ENOENT || errno == ENOTDIR || errno == EACCES) return std::optional<std::string>();
    return f.error();
  }
  auto data = fs::ReadAll(*f, path, fs::kMaxDocumentBytes);
  if (!data) return data.error();
  return std::optional<std::string>(std::move(*data));
}

// A fresh document: the mapping of an empty configuration.
types::DocNode newClientConfigNode() { return types::EncodeClientConfig(types::ClientConfig{}); }

errors::Error constructError(errors::Error cause) {
  return strfmt::Errorf("failed to construct struct from config data: %w", cause);
}

errors::Error convertError(errors::Error cause) {
  return strfmt::Errorf("failed to convert node to ClientConfig: %w", cause);
}

// A document that is no mapping: the decoder words it, as a mismatch into the
// whole record (`decodeErr`).
errors::Error notRecordError(errors::Error decodeErr) {
  return constructError(decodeErr ? std::move(decodeErr) : errors::New("yaml: a document that is no mapping"));
}

// The document with only the values of the top-level key `key` in the tree;
// the other values are read past and left null. A document that is no
// mapping is read whole.
Result<types::DocNode> readDocumentPart(std::string_view data, std::string_view key) {
  types::DocNode doc;
  yaml::NodeReader r(data);
  yaml::NodeReader::Head h, kh, vh;
  if (r.Root(h)) {
    if (h.IsLive() && h.kind == types::DocNode::Kind::Mapping) {
      doc.kind = h.kind;
      while (r.Next(kh)) {
        types::DocNode k, v;
        if (!r.Build(kh, k) || !r.Next(vh)) break;
        if (k.IsScalar() && k.value == key) {
          if (!r.Build(vh, v)) break;
        } else if (vh.IsLive()) {
          r.Skip();
        }
        doc.children.push_back(std::move(k));
        doc.children.push_back(std::move(v));
      }
    } else {
      r.Build(h, doc);
    }
  }
  if (auto err = r.Finish()) return err;
  return doc;
}

// The file's document, whole or only its top-level `part`: null when there is
// none, otherwise a mapping.
Result<types::DocNode> parseConfigDocument(std::string_view data, std::optional<std::string_view> part = {}) {
  if (data.empty()) return types::DocNode{};
  auto doc = part ? readDocumentPart(data, *part) : types::ParseDocument(data);
  if (!doc) return constructError(doc.error());
  if (!doc->IsNull() && !doc->IsMapping()) {
    auto cfg = types::DecodeClientConfig(*doc);
    return notRecordError(cfg ? errors::Error() : cfg.error());
  }
  return doc;
}

// The file's top-level entries under a fresh (block style) document.
types::DocNode underFreshRoot(types::DocNode doc) {
  types::DocNode root = newClientConfigNode();
  auto& entries = doc.children;
  root.children.insert(root.children.end(), std::make_move_iterator(entries.begin()),
                       std::make_move_iterator(entries.end()));
  return root;
}

}  // namespace

Result<types::DocNode> ParseClientConfigNode(std::string_view data) {
  auto doc = parseConfigDocument(data);
  if (!doc) return doc.error();
  return underFreshRoot(std::move(*doc));
}

Result<types::DocNode> internal::ParseClientConfigNodePart(std::string_view data, std::string_view key) {
  auto doc = parseConfigDocument(data, key);
  if (!doc) return doc.error();
  return underFreshRoot(std::move(*doc));
}

Result<types::ClientConfig> ConvertNodeToClientConfig(const types::DocNode& node) {
  auto cfg = types::DecodeClientConfig(node);
  if (!cfg) return convertError(cfg.error());
  return cfg;
}

Result<std::string> internal::ReadClientConfigFile() {
  auto path = ClientConfigPath();
  if (!path) return strfmt::Errorf("failed getting client config path: %w", path.error());
  auto data = readWholeFile(*path);
  if (!data) return strfmt::Errorf("failed reading client config file: %w", data.error());
  return data->value_or(std::string());
}

Result<types::DocNode> GetClientConfigNodeNoLock() {
  auto data = internal::ReadClientConfigFile();
  if (!data) return data.error();
  return ParseClientConfigNode(*data);
}

// Decodes while the text is read: the result and errors equal decoding the
// tree of ParseClientConfigNode, without building it.
Result<types::ClientConfig> ParseClientConfig(std::string_view data) {
  if (data.empty()) return types::ClientConfig{};
  types::ClientConfigText r = types::DecodeClientConfigText(data);
  if (r.parse) return constructError(r.parse);
  if (!r.record) return notRecordError(std::move(r.decode));
  if (r.decode) return convertError(std::move(r.decode));
  return std::move(r.cfg);
}

Result<types::ClientConfig> GetClientConfigNoLock() {
  auto data = internal::ReadClientConfigFile();
  if (!data) return data.error();
  return ParseClientConfig(*data);
}

Result<std::map<types::ContextType, types::Context>> GetAllActiveContextsMap() {
  auto cfg = GetClientConfigNoLock();
  if (!cfg) return cfg.error();
  return cfg->GetAllActiveContextsMap();
}

}  // namespace config
