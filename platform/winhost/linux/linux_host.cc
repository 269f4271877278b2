#include "platform/winhost/linux/linux_host.h"

#include <atomic>

#include "platform/winhost/linux/emulation.h"

namespace winhost {

namespace linuxhost {

Result<std::unique_ptr<WmiSessionManager>> LinuxHost::NewWmiSessionManager() { return NewSessionManager(); }

FileSystem& LinuxHost::Files() { return RoutedFiles(); }

}  // namespace linuxhost

namespace {
std::atomic<Host*> overrideHost{nullptr};
}  // namespace

Host& DefaultHost() {
  if (Host* h = overrideHost.load()) return *h;
  static linuxhost::LinuxHost* host = new linuxhost::LinuxHost();  // lives for the process
  return *host;
}

Host* SetDefaultHostForTesting(Host* host) { return overrideHost.exchange(host); }

// The Linux build always emulates a Windows host.
bool IsWindows() { return true; }

}  // namespace winhost
