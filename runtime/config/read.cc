#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/strfmt/strfmt.h"
#include "runtime/config/config.h"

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
YAML::Node newClientConfigNode() {
  YAML::Node root = types::EncodeClientConfig(types::ClientConfig{});
  root.SetStyle(YAML::EmitterStyle::Block);
  return root;
}

errors::Error constructError(errors::Error cause) {
  return strfmt::Errorf("failed to construct struct from config data: %w", cause);
}

}  // namespace

Result<YAML::Node> ParseClientConfigNode(std::string_view data) {
  if (data.empty()) return newClientConfigNode();
  YAML::Node doc;
  try {
    doc = YAML::Load(std::string(data));
  } catch (const YAML::Exception& e) {
    return constructError(
        strfmt::Errorf("yaml: line %d, column %d: %s", e.mark.line + 1, e.mark.column + 1, e.msg));
  } catch (const std::exception& e) {
    return constructError(strfmt::Errorf("yaml: %s", e.what()));
  }
  // No document at all (only comments or white space) or a null one: empty.
  if (!doc.IsDefined() || doc.IsNull()) return newClientConfigNode();
  if (!doc.IsMap()) {
    std::string kind = doc.IsSequence() ? "!!seq" : "!!str `" + doc.Scalar() + "`";
    return constructError(strfmt::Errorf("yaml: unmarshal errors:\n  line %d: cannot unmarshal %s into types.ClientConfig",
                                         doc.Mark().line + 1, kind));
  }
  // The file's top-level entries move under a fresh document; the nodes are
  // shared, not copied.
  YAML::Node root = newClientConfigNode();
  for (auto it = doc.begin(); it != doc.end(); ++it) root.force_insert(it->first, it->second);
  return root;
}

Result<types::ClientConfig> ConvertNodeToClientConfig(const YAML::Node& node) {
  auto cfg = types::DecodeClientConfig(node);
  if (!cfg) return strfmt::Errorf("failed to convert node to ClientConfig: %w", cfg.error());
  return cfg;
}

Result<YAML::Node> GetClientConfigNodeNoLock() {
  auto path = ClientConfigPath();
  if (!path) return strfmt::Errorf("failed getting client config path: %w", path.error());
  auto data = readWholeFile(*path);
  return ParseClientConfigNode(data ? std::string_view(*data) : std::string_view());
}

Result<types::ClientConfig> GetClientConfigNoLock() {
  auto node = GetClientConfigNodeNoLock();
  if (!node) return node.error();
  return ConvertNodeToClientConfig(*node);
}

Result<std::map<types::ContextType, types::Context>> GetAllActiveContextsMap() {
  auto cfg = GetClientConfigNoLock();
  if (!cfg) return cfg.error();
  return cfg->GetAllActiveContextsMap();
}

}  // namespace config
