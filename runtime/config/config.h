// The client configuration store shared with the host tool: where the file is,
// reading it (as a node tree and as a typed ClientConfig), the lock that
// serialises access with the host and other plug-ins, and the plug-in's feature
// flag defaults.
//
// The host owns the file. This program reads it and changes it only in memory;
// it never writes it.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "platform/errors/error.h"
#include "platform/errors/result.h"
#include "runtime/config/types/client_config.h"

namespace config {

// The environment variable that names the configuration file.
inline constexpr const char* EnvConfigKey = "WOX_CONFIG";
inline constexpr const char* ConfigFileName = "config.yaml";
inline constexpr const char* LockFileName = ".wox.lock";

// The user's home directory joined with ".config/wox"; "could not locate local
// wox dir: ..." when the home directory is unknown.
Result<std::string> LocalDir();

// The value of WOX_CONFIG when it is set, even to the empty string; otherwise
// LocalDir() joined with "config.yaml". The home directory is needed either way.
Result<std::string> ClientConfigPath();

// Takes the lock file beside the configuration file (created with its directory,
// 0700, when missing), waiting up to ten minutes, then the in-process mutex. On
// failure the program stops: the reason on standard error, exit status 2.
void AcquireWoxConfigLock();

// Releases the lock when this process holds it; does nothing otherwise. A failure
// to unlock stops the program like AcquireWoxConfigLock.
void ReleaseWoxConfigLock();

// Reads the configuration file (without the lock) as a node tree: a mapping
// holding the file's top-level entries. A missing, unreadable or empty file, or
// one without any document, gives an empty mapping. Malformed YAML:
// "failed to construct struct from config data: yaml: line N: <problem>".
Result<types::DocNode> GetClientConfigNodeNoLock();

// The same, decoded into the typed record.
Result<types::ClientConfig> GetClientConfigNoLock();

// The text-level steps of the two readers above, for callers that already hold
// the file's content.
Result<types::DocNode> ParseClientConfigNode(std::string_view data);
Result<types::ClientConfig> ConvertNodeToClientConfig(const types::DocNode& node);
// GetClientConfigNoLock's step: the same as converting ParseClientConfigNode's
// tree (errors included), read in one pass without building the tree.
Result<types::ClientConfig> ParseClientConfig(std::string_view data);

// For each known context type, the active context when one is set and can be
// found (types without one are left out). Reads the file without the lock.
Result<std::map<types::ContextType, types::Context>> GetAllActiveContextsMap();

// Under the lock, reads the configuration and adds the plug-in's default feature
// flags to the tree in memory (clientOptions → features → plugin → feature path:
// "true"/"false"). Errors of reading are returned; the file is not written.
errors::Error ConfigureDefaultFeatureFlagsIfMissing(const std::string& plugin,
                                                    const std::map<std::string, bool>& defaults);

// The tree step of ConfigureDefaultFeatureFlagsIfMissing: entries the tree
// already has keep their values; missing ones are added as "!!str" scalars.
// "node not found" when the plug-in's mapping cannot be found or made.
errors::Error AddDefaultFeatureFlags(types::DocNode& root, const std::string& plugin,
                                     const std::map<std::string, bool>& defaults);

}  // namespace config
