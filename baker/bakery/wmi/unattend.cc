#include "baker/bakery/wmi/unattend.h"

#include "baker/bakery/wmi/settings.h"

namespace wmi {

namespace {

// Every component carries the same identity and namespace declarations.
UnattendComponent component(std::string name) {
  UnattendComponent c;
  c.Name = std::move(name);
  c.ProcessorArchitecture = "amd64";
  c.PublicKeyToken = "31bf3856ad364e35";
  c.Language = "neutral";
  c.VersionScope = "nonSxS";
  c.XmlnsWcm = kWcmNamespace;
  c.XmlnsXsi = kXsiNamespace;
  return c;
}

xml::Element text(std::string name, std::string value) { return xml::Element::WithText(std::move(name), std::move(value)); }

void addIfNotEmpty(xml::Element& parent, const char* name, const std::string& value) {
  if (!value.empty()) parent.Add(text(name, value));
}

xml::Element password(const char* name, const std::string& value, const std::string& plainText) {
  xml::Element e(name);
  e.Add(text("Value", value));
  e.Add(text("PlainText", plainText));
  return e;
}

xml::Element toXML(const UnattendComponent& c) {
  xml::Element e("component");
  e.Attr("name", c.Name);
  e.Attr("processorArchitecture", c.ProcessorArchitecture);
  e.Attr("publicKeyToken", c.PublicKeyToken);
  e.Attr("language", c.Language);
  e.Attr("versionScope", c.VersionScope);
  if (!c.XmlnsWcm.empty()) e.Attr("xmlns:wcm", c.XmlnsWcm);
  if (!c.XmlnsXsi.empty()) e.Attr("xmlns:xsi", c.XmlnsXsi);
  if (c.PersistAllDeviceInstalls) e.Add(text("PersistAllDeviceInstalls", *c.PersistAllDeviceInstalls));
  if (c.OOBE) {
    auto& o = e.Add(xml::Element("OOBE"));
    o.Add(text("HideEULAPage", c.OOBE->HideEULAPage));
    o.Add(text("NetworkLocation", c.OOBE->NetworkLocation));
    o.Add(text("ProtectYourPC", c.OOBE->ProtectYourPC));
    o.Add(text("SkipMachineOOBE", c.OOBE->SkipMachineOOBE));
    o.Add(text("SkipUserOOBE", c.OOBE->SkipUserOOBE));
  }
  if (c.UserAccounts) {
    auto& u = e.Add(xml::Element("UserAccounts"));
    const auto& admin = c.UserAccounts->AdministratorPassword;
    u.Add(password("AdministratorPassword", admin.Value, admin.PlainText));
    if (c.UserAccounts->LocalAccounts) {
      auto& list = u.Add(xml::Element("LocalAccounts"));
      for (const auto& a : c.UserAccounts->LocalAccounts->LocalAccount) {
        auto& la = list.Add(xml::Element("LocalAccount"));
        la.AttrNS(kWcmNamespace, "action", a.Action);
        la.Add(password("Password", a.Password.Value, a.Password.PlainText));
        addIfNotEmpty(la, "Description", a.Description);
        addIfNotEmpty(la, "DisplayName", a.DisplayName);
        la.Add(text("Group", a.Group));
        la.Add(text("Name", a.Name));
      }
    }
  }
  if (c.AutoLogon) e.Add(xml::Element("AutoLogon")).Add(text("Enabled", c.AutoLogon->Enabled));
  if (c.RunSynchronous) {
    auto& rs = e.Add(xml::Element("RunSynchronous"));
    for (const auto& cmd : c.RunSynchronous->RunSynchronousCommand) {
      auto& ce = rs.Add(xml::Element("RunSynchronousCommand"));
      ce.AttrNS(kWcmNamespace, "action", cmd.Action);
      ce.Add(text("Order", std::to_string(cmd.Order)));
      ce.Add(text("Path", cmd.Path));
      ce.Add(text("Description", cmd.Description));
      ce.Add(text("WillReboot", cmd.WillReboot));
    }
  }
  addIfNotEmpty(e, "ProductKey", c.ProductKey);
  return e;
}

}  // namespace

Unattend DefaultUnattendPhase2(const std::string& productKey, const std::vector<UnattendLocalAccount>& accounts) {
  Unattend u;
  u.Xmlns = kUnattendNamespace;

  auto pnp = component("Microsoft-Windows-PnpSysprep");
  pnp.PersistAllDeviceInstalls = "true";
  u.Settings.push_back({"generalize", {pnp}});

  auto shell = component("Microsoft-Windows-Shell-Setup");
  shell.OOBE = wmi::OOBE{"true", "Work", "1", "true", "true"};
  wmi::UserAccounts users;
  users.AdministratorPassword = {HiddenPassword(Phase2AdminPassword(), kAdministratorPasswordSuffix), "false"};
  users.LocalAccounts = generateLocalAccounts(accounts);
  shell.UserAccounts = users;
  shell.AutoLogon = wmi::AutoLogon{"false"};
  u.Settings.push_back({"oobeSystem", {shell}});

  u.Settings.push_back({"specialize", specializeComponents(productKey)});
  return u;
}

std::optional<LocalAccounts> generateLocalAccounts(const std::vector<UnattendLocalAccount>& accounts) {
  if (accounts.empty()) return std::nullopt;
  LocalAccounts out;
  for (const auto& a : accounts) {
    LocalAccount la;
    la.Action = "add";
    la.Password = {HiddenPassword(a.Password, kPasswordSuffix), "false"};
    la.Description = a.Description;
    la.DisplayName = a.DisplayName;
    la.Group = a.Group.empty() ? "Administrators" : a.Group;
    la.Name = a.Name;
    out.LocalAccount.push_back(std::move(la));
  }
  return out;
}

std::vector<UnattendComponent> specializeComponents(const std::string& productKey) {
  auto deployment = component("Microsoft-Windows-Deployment");
  wmi::RunSynchronous rs;
  rs.RunSynchronousCommand = {
      {"add", 1, "C:\\gtools.exe /s /v /qn REBOOT=ReallySuppress /l C:\\logs\\gtools_install.log",
       "Install Ostrel Tools", "Never"},
      {"add", 2, "powershell.exe -ExecutionPolicy Bypass -NoProfile -Command \"sleep 10\"", "Wait for Ostrel Tools",
       "Never"},
      {"add", 3, "cmd.exe /c echo === Specialize phase completed at %date% %time% >> C:\\specialize-debug.log",
       "End debug logging", "Never"},
  };
  deployment.RunSynchronous = rs;
  std::vector<UnattendComponent> out = {deployment};
  if (!productKey.empty()) {
    auto shell = component("Microsoft-Windows-Shell-Setup");
    shell.ProductKey = productKey;
    out.push_back(shell);
  }
  return out;
}

xml::Element ToXML(const Unattend& u) {
  xml::Element root("unattend");
  root.Attr("xmlns", u.Xmlns);
  for (const auto& s : u.Settings) {
    auto& se = root.Add(xml::Element("settings"));
    se.Attr("pass", s.Pass);
    for (const auto& c : s.Components) se.Add(toXML(c));
  }
  return root;
}

}  // namespace wmi
