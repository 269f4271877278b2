// The node's secrets, which are settings rather than built-in values:
//
//   KR_PHASE1_ADMIN_PASSWORD  Administrator's password during the build-time
//                             boot (also used for its automatic logon)
//   KR_PHASE2_ADMIN_PASSWORD  Administrator's password in the generalised image
//                             until cloudbase-init takes over the accounts
//   KR_REGISTRY_HTTP_SECRET   the local registry's listener secret
//
// Each defaults to the value the embedded templates carry; an empty variable
// counts as unset. The values are written into the node's files only, never
// logged.
#pragma once

#include <string>
#include <string_view>

#include "platform/errors/result.h"

namespace wmi {

inline constexpr const char* kPhase1AdminPasswordEnv = "KR_PHASE1_ADMIN_PASSWORD";
inline constexpr const char* kPhase2AdminPasswordEnv = "KR_PHASE2_ADMIN_PASSWORD";
inline constexpr const char* kRegistryHTTPSecretEnv = "KR_REGISTRY_HTTP_SECRET";

inline constexpr const char* kDefaultPhase1AdminPassword = "Winbake7";
inline constexpr const char* kDefaultPhase2AdminPassword = "Winnode9";
inline constexpr const char* kDefaultRegistryHTTPSecret = "localsecret";

// Suffixes Windows setup appends before hiding a password.
inline constexpr const char* kAdministratorPasswordSuffix = "AdministratorPassword";
inline constexpr const char* kPasswordSuffix = "Password";

std::string Phase1AdminPassword();
std::string Phase2AdminPassword();
std::string RegistryHTTPSecret();

// Logs one warning when either administrator password is the built-in default.
void WarnOnDefaultPasswords();

// Windows setup's hidden form of a password (PlainText false): the base64 of
// the UTF-16LE text of the password followed by the suffix ("AdministratorPassword"
// for the built-in administrator, "Password" for auto-logon and local accounts).
std::string HiddenPassword(std::string_view password, std::string_view suffix);

// The phase-1 answer file with the configured phase-1 password in place of the
// default one (its administrator and auto-logon values). Fails when the
// template does not hold the default values, so that a configured password is
// never silently left out.
Result<std::string> WithPhase1Password(std::string_view answerFile);

// The registry configuration with the configured listener secret in place of
// the default one. Fails when the template has no default secret line or the
// secret holds a line break or another control character.
Result<std::string> WithRegistrySecret(std::string_view registryConfig);

}  // namespace wmi
