// The phase-2 answer file as written to the Windows partition.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "baker/bakery/wmi/settings.h"
#include "baker/bakery/wmi/unattend.h"
#include "baker/file/file.h"
#include "tests/support/files.h"
#include "tests/support/run_binary.h"

namespace {

namespace stdfs = std::filesystem;

std::string expected(const std::string& name) {
  std::string text = testsupport::ReadFile(std::string(KR_SOURCE_DIR) + "/tests/baker/bakery/wmi/testdata/" + name);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Writes the document with the bake's XML writer and reads the file back.
std::string written(const wmi::Unattend& u) {
  testsupport::TempDir dir;
  std::string path = dir.str() + "/UnattendPhase2.xml";
  auto err = file::WriteXML(path, u);
  EXPECT_FALSE(err) << err.Message();
  return testsupport::ReadFile(path);
}

// Two accounts (the second without group, description or display name), a
// product key, special characters in passwords; and the plain case.
TEST(UnattendPhase2, MatchesTheExpectedDocuments) {
  unsetenv(wmi::kPhase2AdminPasswordEnv);
  std::vector<wmi::UnattendLocalAccount> accounts = {
      {"ops", "Op&s1", "Operations", "Ops team", "Users"},
      {"backup", "B4ck<up>", "", "", ""},
  };
  EXPECT_EQ(written(wmi::DefaultUnattendPhase2("ABCDE-12345-FGHIJ-67890-KLMNO", accounts)),
            expected("phase2-key-accounts.xml"));
  EXPECT_EQ(written(wmi::DefaultUnattendPhase2("", {})), expected("phase2-plain.xml"));
}

// What Windows setup reads: the action attribute by its namespace, the hidden
// passwords decoding to password + suffix, the passes in order.
TEST(UnattendPhase2, ReadsBackAsWindowsSetupReadsIt) {
  setenv(wmi::kPhase2AdminPasswordEnv, "Ph@se2-\xc3\xa9", 1);
  auto text = written(wmi::DefaultUnattendPhase2("KEY", {{"a", "pw-a", "", "", ""}}));
  unsetenv(wmi::kPhase2AdminPasswordEnv);
  const std::string script = R"PY(
import base64, sys, xml.etree.ElementTree as ET
U = "{urn:schemas-microsoft-com:unattend}"
WCM = "{http://schemas.microsoft.com/WMIConfig/2002/State}"
root = ET.fromstring(sys.stdin.buffer.read())
assert [s.get("pass") for s in root.findall(U + "settings")] == ["generalize", "oobeSystem", "specialize"]
def hidden(e):
    assert e.find(U + "PlainText").text == "false"
    return base64.b64decode(e.find(U + "Value").text).decode("utf-16-le")
admin = root.find(".//" + U + "AdministratorPassword")
assert hidden(admin) == "Ph@se2-\u00e9AdministratorPassword", hidden(admin)
acct = root.find(".//" + U + "LocalAccount")
assert acct.get(WCM + "action") == "add"
assert hidden(acct.find(U + "Password")) == "pw-aPassword"
assert acct.find(U + "Group").text == "Administrators"
cmds = root.findall(".//" + U + "RunSynchronousCommand")
assert [c.find(U + "Order").text for c in cmds] == ["1", "2", "3"]
assert all(c.get(WCM + "action") == "add" for c in cmds)
assert cmds[1].find(U + "Path").text == 'powershell.exe -ExecutionPolicy Bypass -NoProfile -Command "sleep 10"'
spec = root.findall(U + "settings")[2].findall(U + "component")
assert [c.get("name") for c in spec] == ["Microsoft-Windows-Deployment", "Microsoft-Windows-Shell-Setup"]
assert spec[1].find(U + "ProductKey").text == "KEY"
)PY";
  testsupport::RunOptions opts;
  opts.stdin = text;
  auto r = testsupport::Run("/usr/bin/python3", {"-c", script}, opts);
  EXPECT_EQ(r.exitCode, 0) << r.err;
}

TEST(UnattendPhase2, BuildersWithoutInput) {
  EXPECT_FALSE(wmi::generateLocalAccounts({}).has_value());
  auto comps = wmi::specializeComponents("");
  ASSERT_EQ(comps.size(), 1u);
  EXPECT_EQ(comps[0].Name, "Microsoft-Windows-Deployment");
}

}  // namespace
