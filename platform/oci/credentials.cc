#include "platform/oci/credentials.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <vector>

#include "platform/fs/fs.h"
#include "platform/json/json.h"
#include "platform/proc/proc.h"
#include "platform/strfmt/strfmt.h"
#include "platform/text/text.h"

namespace oci {
namespace {

using json = nlohmann::json;

constexpr const char* kHubConfigKey = "https://index.docker.io/v1/";

std::string homeDir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (struct passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "";
}

bool isHub(const std::string& reg) {
  return reg == "index.docker.io" || reg == "docker.io" || reg == "registry-1.docker.io";
}

// The host part of a config key: "https://host:port/path" -> "host:port".
std::string keyHost(std::string key) {
  if (auto p = key.find("://"); p != std::string::npos) key = key.substr(p + 3);
  if (auto p = key.find('/'); p != std::string::npos) key = key.substr(0, p);
  return key;
}

bool keyMatches(const std::string& key, const std::string& reg) {
  std::string host = keyHost(key);
  if (host == reg) return true;
  return isHub(reg) && isHub(host);
}


// Runs docker-credential-NAME get with the server address on standard input.
Result<Credential> runHelper(const std::string& helper, const std::string& server) {
  std::string prog = "docker-credential-" + helper;
  proc::Command cmd;
  cmd.path = prog;
  cmd.args = {"get"};
  cmd.stdinData = server;
  cmd.stderrMode = proc::Stream::Discard;
  auto out = proc::Run(cmd);
  if (!out) return strfmt::Errorf("running credential helper %s: %w", prog, out.error());
  const std::string& output = out->out;
  if (!out->Success()) {
    // Helpers report a missing entry on their output; that means anonymous access.
    if (output.find("credentials not found") != std::string::npos) return Credential{};
    std::string first = output.substr(0, output.find('\n'));
    if (first.size() > 200) first.resize(200);
    return strfmt::Errorf("credential helper %s failed for %s: %s: %s", prog, server, out->StatusText(), first);
  }
  json j = ::json::ParseOrDiscard(output);
  if (j.is_discarded() || !j.is_object()) {
    return strfmt::Errorf("credential helper %s gave an answer that is not a JSON object", prog);
  }
  Credential c;
  std::string user = j.value("Username", "");
  std::string secret = j.value("Secret", "");
  if (user == "<token>") {
    c.identityToken = secret;
  } else {
    c.username = user;
    c.password = secret;
  }
  return c;
}

class DefaultChain : public Keychain {
 public:
  Result<Credential> Resolve(const std::string& registry) override {
    std::string path = DockerConfigPath();
    // O_NONBLOCK: a FIFO in its place is refused by ReadAll, not waited on.
    auto f = fs::Open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK);
    if (!f) return Credential{};  // no configuration: anonymous
    auto text = fs::ReadAll(*f, path, fs::kMaxDocumentBytes);
    if (!text) return strfmt::Errorf("reading docker config: %w", text.error());
    json cfg = ::json::ParseOrDiscard(*text);
    if (cfg.is_discarded() || !cfg.is_object()) {
      return strfmt::Errorf("reading docker config %s: not a JSON object", path);
    }
    std::string server = isHub(registry) ? kHubConfigKey : registry;

    if (auto it = cfg.find("credHelpers"); it != cfg.end() && it->is_object()) {
      for (const auto& [key, helper] : it->items()) {
        if (helper.is_string() && keyMatches(key, registry)) {
          return runHelper(helper.get<std::string>(), server);
        }
      }
    }
    if (auto it = cfg.find("credsStore"); it != cfg.end() && it->is_string() && !it->get<std::string>().empty()) {
      return runHelper(it->get<std::string>(), server);
    }
    if (auto it = cfg.find("auths"); it != cfg.end() && it->is_object()) {
      for (const auto& [key, entry] : it->items()) {
        if (!entry.is_object() || !keyMatches(key, registry)) continue;
        Credential c;
        c.username = entry.value("username", "");
        c.password = entry.value("password", "");
        c.identityToken = entry.value("identitytoken", "");
        c.registryToken = entry.value("registrytoken", "");
        std::string auth = entry.value("auth", "");
        if (!auth.empty()) {
          auto decoded = text::Base64Decode(auth);
          std::string dec = decoded ? *decoded : std::string();
          auto colon = dec.find(':');
          // Never echo the entry: it holds the secret.
          if (!decoded || colon == std::string::npos) {
            return strfmt::Errorf("reading docker config %s: invalid auth entry for %s", path, key);
          }
          c.username = dec.substr(0, colon);
          c.password = dec.substr(colon + 1);
        }
        return c;
      }
    }
    return Credential{};
  }
};

class Static : public Keychain {
 public:
  explicit Static(std::map<std::string, Credential> m) : m_(std::move(m)) {}
  Result<Credential> Resolve(const std::string& registry) override {
    auto it = m_.find(registry);
    return it == m_.end() ? Credential{} : it->second;
  }

 private:
  std::map<std::string, Credential> m_;
};

}  // namespace

std::string DockerConfigPath() {
  if (const char* d = std::getenv("DOCKER_CONFIG"); d && *d) return std::string(d) + "/config.json";
  return homeDir() + "/.docker/config.json";
}

std::shared_ptr<Keychain> DefaultKeychain() { return std::make_shared<DefaultChain>(); }

std::shared_ptr<Keychain> StaticKeychain(std::map<std::string, Credential> byRegistry) {
  return std::make_shared<Static>(std::move(byRegistry));
}

}  // namespace oci
