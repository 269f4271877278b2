#include "baker/bakery/wmi/settings.h"

#include <cstdlib>

#include "platform/http/http.h"
#include "platform/slog/slog.h"
#include "platform/strfmt/strfmt.h"
#include "platform/text/text.h"
#include "platform/yaml/yaml.h"

namespace wmi {

namespace {

std::string setting(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::string(fallback);
}

// Appends the UTF-16LE encoding of a UTF-8 text; invalid bytes become U+FFFD.
void appendUTF16LE(std::string& out, std::string_view s) {
  auto unit = [&out](uint32_t u) {
    out.push_back(static_cast<char>(u & 0xff));
    out.push_back(static_cast<char>((u >> 8) & 0xff));
  };
  for (size_t i = 0; i < s.size();) {
    size_t size = 1;
    int32_t r = text::DecodeRune(s, i, &size);
    i += size;
    uint32_t c = r < 0 ? 0xFFFD : static_cast<uint32_t>(r);
    if (c >= 0x10000) {
      c -= 0x10000;
      unit(0xD800 | (c >> 10));
      unit(0xDC00 | (c & 0x3FF));
    } else {
      unit(c);
    }
  }
}

// Replaces the one occurrence of `from` (which must be there) by `to`.
bool replaceOnce(std::string& text, std::string_view from, std::string_view to) {
  size_t at = text.find(from);
  if (at == std::string::npos) return false;
  text.replace(at, from.size(), to);
  return true;
}

}  // namespace

std::string Phase1AdminPassword() { return setting(kPhase1AdminPasswordEnv, kDefaultPhase1AdminPassword); }
std::string Phase2AdminPassword() { return setting(kPhase2AdminPasswordEnv, kDefaultPhase2AdminPassword); }
std::string RegistryHTTPSecret() { return setting(kRegistryHTTPSecretEnv, kDefaultRegistryHTTPSecret); }

void WarnOnDefaultPasswords() {
  std::vector<std::string> defaults;
  if (Phase1AdminPassword() == kDefaultPhase1AdminPassword) defaults.push_back(kPhase1AdminPasswordEnv);
  if (Phase2AdminPassword() == kDefaultPhase2AdminPassword) defaults.push_back(kPhase2AdminPasswordEnv);
  if (defaults.empty()) return;
  std::string names;
  for (const auto& n : defaults) names += (names.empty() ? "" : ",") + n;
  slog::Warn("The image uses a built-in default administrator password; set the named settings to choose your own",
             slog::String("settings", names));
}

std::string HiddenPassword(std::string_view password, std::string_view suffix) {
  std::string utf16;
  appendUTF16LE(utf16, password);
  appendUTF16LE(utf16, suffix);
  return text::Base64Encode(utf16);
}

Result<std::string> WithPhase1Password(std::string_view answerFile) {
  std::string text(answerFile);
  std::string password = Phase1AdminPassword();
  const std::string_view suffixes[] = {kAdministratorPasswordSuffix, kPasswordSuffix};
  for (auto suffix : suffixes) {
    std::string from = "<Value>" + HiddenPassword(kDefaultPhase1AdminPassword, suffix) + "</Value>";
    std::string to = "<Value>" + HiddenPassword(password, suffix) + "</Value>";
    if (!replaceOnce(text, from, to)) {
      return strfmt::Errorf("the phase-1 answer file does not hold the default %s value", std::string(suffix));
    }
  }
  return text;
}

Result<std::string> WithRegistrySecret(std::string_view registryConfig) {
  std::string secret = RegistryHTTPSecret();
  for (unsigned char c : secret) {
    if (c < 0x20 || c == 0x7f) {
      return errors::New(std::string(kRegistryHTTPSecretEnv) + " must be one line without control characters");
    }
  }
  const std::string line = yaml::Marshal(generic::Value::MapOf({{"secret", secret}}));
  std::string text(registryConfig);
  std::string from = std::string("\n  secret: ") + kDefaultRegistryHTTPSecret + "\n";
  if (!replaceOnce(text, from, "\n  " + line)) {
    return errors::New("the registry configuration does not hold the default listener secret");
  }
  return text;
}

}  // namespace wmi
