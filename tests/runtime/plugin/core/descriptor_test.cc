/*
 * Checks descriptor validation and root construction. ValidatePlugin applies its rules in a fixed
 * order and joins every failure with semicolons. NewPlugin refuses an invalid descriptor with a
 * prefixed message. Otherwise it fills in a default post-install hook and adds the built-in
 * commands, hidden.
 */
#include <gtest/gtest.h>

#include "platform/cli/command.h"
#include "runtime/plugin/descriptor.h"
#include "runtime/plugin/plugin.h"

namespace {

// Passes every rule, so each case below changes only what it tests.
plugin::PluginDescriptor valid() {
  plugin::PluginDescriptor d;
  d.Name = "rudedoziro-devedoz";
  d.Description = "Kubernetes release operations";
  d.Version = "v3.6.3";
  d.Group = "Run";
  return d;
}

TEST(ValidatePluginTest, RulesInOrderJoinedBySemicolons) {
  struct Case {
    std::string name;
    std::function<void(plugin::PluginDescriptor&)> change;
    std::string want;  // "" = valid
  };
  // Versions accept dev, full semantic versions with pre-release and build parts, and the v1.2
  // short form. A short form with a pre-release, a missing v or a leading zero is rejected. The
  // name builder skips every rule even when all other fields are empty. Without a name, the later
  // messages quote an empty name.
  const Case cases[] = {
      {"valid", [](auto&) {}, ""},
      {"dev version", [](auto& d) { d.Version = "dev"; }, ""},
      {"pre-release and build", [](auto& d) { d.Version = "v1.2.3-rc.1+build.5"; }, ""},
      {"short forms", [](auto& d) { d.Version = "v1.2"; }, ""},
      {"builder skips every rule", [](auto& d) { d = plugin::PluginDescriptor{}; d.Name = "builder"; }, ""},
      {"no leading v", [](auto& d) { d.Version = "1.2.3"; },
       "plugin \"rudedoziro-devedoz\": version \"1.2.3\" is not a valid semantic version"},
      {"short form with pre-release", [](auto& d) { d.Version = "v1.2-rc1"; },
       "plugin \"rudedoziro-devedoz\": version \"v1.2-rc1\" is not a valid semantic version"},
      {"leading zero", [](auto& d) { d.Version = "v01.2.3"; },
       "plugin \"rudedoziro-devedoz\": version \"v01.2.3\" is not a valid semantic version"},
      {"empty version fails two rules", [](auto& d) { d.Version = ""; },
       "plugin \"rudedoziro-devedoz\": version cannot be empty; "
       "plugin \"rudedoziro-devedoz\": version \"\" is not a valid semantic version"},
      {"empty group", [](auto& d) { d.Group = ""; }, "plugin \"rudedoziro-devedoz\": group cannot be empty"},
      {"everything empty", [](auto& d) { d = plugin::PluginDescriptor{}; },
       "plugin name cannot be empty; plugin \"\": version cannot be empty; "
       "plugin \"\": version \"\" is not a valid semantic version; plugin \"\": description cannot be empty; "
       "plugin \"\": group cannot be empty"},
  };
  for (const auto& c : cases) {
    plugin::PluginDescriptor d = valid();
    c.change(d);
    EXPECT_EQ(plugin::ValidatePlugin(d).Message(), c.want) << c.name;
  }
}

TEST(NewPluginTest, InvalidDescriptorBuildsNoRoot) {
  plugin::PluginDescriptor d = valid();
  d.Group = "";
  auto p = plugin::NewPlugin(&d);
  ASSERT_FALSE(p);
  // The validation text is prefixed, and no plug-in is returned.
  EXPECT_EQ(p.error().Message(),
            "invalid PluginDescriptor specified: plugin \"rudedoziro-devedoz\": group cannot be empty");
}

TEST(NewPluginTest, DefaultsTheHookAndAddsTheBuiltInsHidden) {
  plugin::PluginDescriptor d = valid();
  auto p = plugin::NewPlugin(&d);
  ASSERT_TRUE(p) << p.error().Message();
  // The default hook is written back into the caller's descriptor and returns no error.
  ASSERT_TRUE(d.PostInstallHook);
  EXPECT_FALSE(d.PostInstallHook());
  std::vector<std::string> names;
  for (auto* c : (*p)->Cmd->Commands()) {
    names.push_back(c->Name());
    EXPECT_TRUE(c->Hidden) << c->Name();
  }
  // The six built-ins come back in this alphabetical order, and the root has a persistent verbose
  // flag.
  EXPECT_EQ(names, (std::vector<std::string>{"describe", "generate-docs", "info", "lint", "post-install", "version"}));
  EXPECT_NE((*p)->Cmd->PersistentFlags().Lookup("verbose"), nullptr);
}

}  // namespace
