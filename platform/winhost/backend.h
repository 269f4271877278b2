// The Windows host of this build: on Windows the real facilities, elsewhere
// the host emulated on Linux with real effects (winhost/linux). The backend
// library linked into the program defines DefaultHost.
#pragma once

#include <memory>

#include "platform/errors/result.h"
#include "platform/winhost/files.h"
#include "platform/winhost/tools.h"
#include "platform/winhost/virtdisk.h"
#include "platform/winhost/wmi.h"

namespace winhost {

class Host {
 public:
  virtual ~Host() = default;
  // A new WMI session manager (COM's IWbemLocator on Windows).
  virtual Result<std::unique_ptr<WmiSessionManager>> NewWmiSessionManager() = 0;
  virtual VirtualDiskApi& VirtualDisks() = 0;
  virtual ToolRunner& Tools() = 0;
  // Host paths: mounted volumes by drive letter, the local file system otherwise.
  virtual FileSystem& Files() = 0;
};

// The process's host, made on first use. Thread-safe.
Host& DefaultHost();

// Replaces the process's host (tests); nullptr goes back to the built-in one.
// Returns the previous override.
Host* SetDefaultHostForTesting(Host* host);

// Whether the bake runs on a Windows host, real or emulated: true on Windows
// builds and wherever the Linux backend emulates one.
bool IsWindows();

}  // namespace winhost
