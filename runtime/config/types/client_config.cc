#include "runtime/config/types/client_config.h"

#include "platform/strfmt/strfmt.h"
#include "platform/text/text.h"

namespace types {

const std::vector<ContextType>& SupportedContextTypes() {
  static const std::vector<ContextType> kTypes{ContextTypeK8s, ContextTypeCCI};
  return kTypes;
}

Result<Context> ClientConfig::GetContext(std::string_view name) const {
  for (const auto& ctx : KnownContexts) {
    if (ctx.Name == name) return ctx;
  }
  return strfmt::Errorf("could not find context %q", name);
}

bool ClientConfig::HasContext(std::string_view name) const { return GetContext(name).ok(); }

Result<Context> ClientConfig::GetActiveContext(const ContextType& type) const {
  auto it = CurrentContext.find(type);
  if (it == CurrentContext.end() || it->second.empty()) {
    return strfmt::Errorf("no current context set for type %q", type);
  }
  auto ctx = GetContext(it->second);
  if (!ctx) return strfmt::Errorf("unable to get current context: %s", ctx.error().Message());
  return ctx;
}

Result<std::map<ContextType, Context>> ClientConfig::GetAllActiveContextsMap() const {
  std::map<ContextType, Context> active;
  for (const auto& type : SupportedContextTypes()) {
    auto ctx = GetActiveContext(type);
    if (ctx) active.emplace(type, std::move(*ctx));
  }
  return active;
}

Result<std::vector<std::string>> ClientConfig::GetAllActiveContextsList() const {
  auto active = GetAllActiveContextsMap();
  if (!active) return active.error();
  std::vector<std::string> names;
  for (const auto& [type, ctx] : *active) names.push_back(ctx.Name);
  return names;
}

errors::Error ClientConfig::SetActiveContext(const ContextType& type, const std::string& name) {
  CurrentContext[type] = name;
  auto ctx = GetContext(name);
  if (!ctx) return ctx.error();
  return {};
}

EnvMap ClientConfig::GetEnvConfigurations() const {
  if (!ClientOptions) return {};
  return ClientOptions->Env;
}

Result<FeaturePath> ClientConfig::SplitFeaturePath(std::string_view path) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = path.find('.', start);
    parts.emplace_back(path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) {
    return errors::New("unable to parse feature name config parameter into three parts [" + std::string(path) +
                       "]  (was expecting features.<plugin>.<feature>)");
  }
  if (parts[0] != "features") {
    return errors::New("unsupported feature config path parameter [" + parts[0] +
                       "] (was expecting 'features.<plugin>.<feature>')");
  }
  return FeaturePath{parts[1], parts[2]};
}

Result<std::map<std::string, FeatureMap>> ClientConfig::GetAllFeatureFlags() const {
  if (!ClientOptions || ClientOptions->Features.empty()) return errors::New("not found");
  return ClientOptions->Features;
}

bool ClientConfig::IsFeatureFlagSet(const std::string& plugin, const std::string& feature) const {
  if (!ClientOptions) return false;
  auto p = ClientOptions->Features.find(plugin);
  if (p == ClientOptions->Features.end()) return false;
  auto f = p->second.find(feature);
  return f != p->second.end() && !f->second.empty();
}

namespace {

// The spellings a boolean flag may take, as the host's own parser accepts them.
std::optional<bool> parseBool(const std::string& s) {
  static const char* const kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* const kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : kTrue) {
    if (s == t) return true;
  }
  for (const char* f : kFalse) {
    if (s == f) return false;
  }
  return std::nullopt;
}

}  // namespace

Result<bool> ClientConfig::IsConfigFeatureActivated(std::string_view path) const {
  auto fp = SplitFeaturePath(path);
  if (!fp) return fp.error();
  if (!ClientOptions) return false;
  auto p = ClientOptions->Features.find(fp->Plugin);
  if (p == ClientOptions->Features.end()) return false;
  auto f = p->second.find(fp->Feature);
  if (f == p->second.end()) return false;
  auto b = parseBool(f->second);
  if (!b) {
    return errors::New("error converting " + std::string(path) + " entry '" + f->second +
                       "' to boolean value: strconv.ParseBool: parsing " + text::Quote(f->second) +
                       ": invalid syntax");
  }
  return *b;
}

}  // namespace types
