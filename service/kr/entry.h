// The program entry of the rudedoziro-devedoz plug-in.
#pragma once

#include <map>
#include <string>

#include "runtime/plugin/buildinfo/buildinfo.h"
#include "runtime/plugin/descriptor.h"

namespace kr {

// The plug-in's identity as the host registers it.
inline plugin::PluginDescriptor Descriptor() {
  plugin::PluginDescriptor d;
  d.Name = "rudedoziro-devedoz";
  d.Description = "Kubernetes release operations";
  d.Version = buildinfo::Version;
  d.BuildSHA = buildinfo::SHA;
  d.Group = "Run";
  d.Aliases = {"kr", "rudedoziro-devedozs"};
  return d;
}

// The feature flags the plug-in registers when the configuration lacks them.
inline const std::map<std::string, bool>& DefaultFeatureFlags() {
  static const std::map<std::string, bool> flags{{"features.global.zev-version-v1alpha3-beta", true}};
  return flags;
}

// Builds the plug-in, registers its default feature flags, adds its commands
// and runs the tree. Returns the process exit status (0 success, 1 failure;
// a lock failure ends the process with 2 before this returns).
int Main(int argc, char** argv);

}  // namespace kr
