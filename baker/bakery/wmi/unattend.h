// The phase-2 answer file: generated at bake time from the image
// configuration (product key, local accounts) and written to the root of the
// Windows partition. Sysprep generalises the node with it; its specialize and
// OOBE passes run at the image's first boot on the target platform.
//
//   auto doc = wmi::DefaultUnattendPhase2(productKey, accounts);
//   file::WriteXML("T:\\UnattendPhase2.xml", doc);
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/xml/xml.h"

namespace wmi {

inline constexpr const char* kUnattendNamespace = "urn:schemas-microsoft-com:unattend";
// The answer-file schema's configuration-state namespace (prefix wcm) and the
// W3C schema-instance namespace (prefix xsi).
inline constexpr const char* kWcmNamespace = "http://schemas.microsoft.com/WMIConfig/2002/State";
inline constexpr const char* kXsiNamespace = "http://www.w3.org/2001/XMLSchema-instance";

struct AdministratorPasswordOOBE {
  std::string Value;
  std::string PlainText;
};

struct LocalAccountPassword {
  std::string Value;
  std::string PlainText;
};

struct LocalAccount {
  std::string Action;  // wcm:action
  LocalAccountPassword Password;
  std::string Description;  // left out when empty
  std::string DisplayName;  // left out when empty
  std::string Group;
  std::string Name;
};

struct LocalAccounts {
  std::vector<wmi::LocalAccount> LocalAccount;
};

struct UserAccounts {
  AdministratorPasswordOOBE AdministratorPassword;
  std::optional<wmi::LocalAccounts> LocalAccounts;
};

struct OOBE {
  std::string HideEULAPage;
  std::string NetworkLocation;
  std::string ProtectYourPC;
  std::string SkipMachineOOBE;
  std::string SkipUserOOBE;
};

struct AutoLogon {
  std::string Enabled;
};

struct RunSynchronousCommand {
  std::string Action;  // wcm:action
  int Order = 0;
  std::string Path;
  std::string Description;
  std::string WillReboot;
};

struct RunSynchronous {
  std::vector<wmi::RunSynchronousCommand> RunSynchronousCommand;
};

struct UnattendComponent {
  std::string Name;
  std::string ProcessorArchitecture;
  std::string PublicKeyToken;
  std::string Language;
  std::string VersionScope;
  std::string XmlnsWcm;  // left out when empty
  std::string XmlnsXsi;  // left out when empty
  std::optional<std::string> PersistAllDeviceInstalls;
  std::optional<wmi::OOBE> OOBE;
  std::optional<wmi::UserAccounts> UserAccounts;
  std::optional<wmi::AutoLogon> AutoLogon;
  std::optional<wmi::RunSynchronous> RunSynchronous;
  std::string ProductKey;  // left out when empty
};

struct Settings {
  std::string Pass;
  std::vector<UnattendComponent> Components;
};

struct Unattend {
  std::string Xmlns;
  std::vector<wmi::Settings> Settings;
};

// One local account of the image configuration (not serialised).
struct UnattendLocalAccount {
  std::string Name;
  std::string Password;
  std::string Description;
  std::string DisplayName;
  std::string Group;
};

// The answer file: passes generalize, oobeSystem and specialize, in this order.
// The administrator password is the phase-2 setting, in hidden form.
Unattend DefaultUnattendPhase2(const std::string& productKey, const std::vector<UnattendLocalAccount>& accounts);

// One "add" entry per account in input order, passwords hidden, group
// "Administrators" when empty; absent without accounts.
std::optional<LocalAccounts> generateLocalAccounts(const std::vector<UnattendLocalAccount>& accounts);

// The deployment component with its three synchronous commands and, with a
// product key, a Shell-Setup component carrying it.
std::vector<UnattendComponent> specializeComponents(const std::string& productKey);

// The element tree as the answer file is written.
xml::Element ToXML(const Unattend& u);

}  // namespace wmi
