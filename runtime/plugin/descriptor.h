// The plug-in descriptor: the plug-in's identity as the host registers it.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/errors/error.h"

namespace plugin {

// Command group under which the host lists the plug-in.
using CmdGroup = std::string;

// Kind of shell completion the host offers.
using PluginCompletionType = int;

// Run by the `post-install` command.
using Hook = std::function<errors::Error()>;

// How a plug-in command appears among the host's commands.
struct CommandMapEntry {
  std::string SourceCommandPath;       // "srcPath": blank-separated path inside the plug-in; "" = the root
  std::string DestinationCommandPath;  // "dstPath": blank-separated host command path
  std::string Overrides;               // "overrides"
  std::string Description;             // "description"
  std::vector<std::string> Aliases;    // "aliases", omitted when empty
};

struct PluginDescriptor {
  std::string Name;                                // "name"
  std::string Description;                         // "description"
  std::string Version;                             // "version"
  std::string BuildSHA;                            // "buildSHA"
  std::string Digest;                              // "digest"
  CmdGroup Group;                                  // "group"
  std::string DocURL;                              // "docURL"
  bool Hidden = false;                             // "hidden", omitted when false
  PluginCompletionType CompletionType = 0;         // "completionType"
  std::vector<std::string> CompletionArgs;         // "completionArgs", omitted when empty
  std::string CompletionCommand;                   // "completionCmd", omitted when empty
  std::vector<std::string> Aliases;                // "aliases", omitted when empty
  Hook PostInstallHook;                            // never serialised
  std::map<std::string, bool> DefaultFeatureFlags; // "defaultFeatureFlags", omitted when empty
  std::vector<CommandMapEntry> CommandMap;         // "commandMap", omitted when empty
};

// Null when valid; otherwise every problem, in rule order, joined by "; ".
errors::Error ValidatePlugin(const PluginDescriptor& descriptor);

// Sets a post-install hook that does nothing when none is set.
void ApplyDefaultConfig(PluginDescriptor& descriptor);

}  // namespace plugin
