// The Windows host emulated on Linux: the facilities of winhost/backend.h with
// real effects on real files (see emulation.h for the working state).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/winhost/backend.h"

namespace winhost::linuxhost {

class VirtualDisks : public VirtualDiskApi {
 public:
  Result<VirtualDiskHandle> CreateVirtualDisk(const std::string& path, uint64_t maximumSize) override;
  Result<VirtualDiskHandle> OpenVirtualDisk(const std::string& path) override;
  errors::Error AttachVirtualDisk(VirtualDiskHandle h, uint32_t flags) override;
  errors::Error DetachVirtualDisk(VirtualDiskHandle h) override;
  Result<std::string> GetVirtualDiskPhysicalPath(VirtualDiskHandle h) override;
  errors::Error CloseHandle(VirtualDiskHandle h) override;
};

// "dism.exe", "format.com", "bcdboot.exe" done here with real effects,
// "qemu-img.exe" as the real qemu-img, anything else as a real process.
class Tools : public ToolRunner {
 public:
  ToolResult Run(const std::string& program, const std::vector<std::string>& args, ToolStreams streams) override;
};

// The storage classes of root\Microsoft\Windows\Storage over the emulated disks.
std::unique_ptr<WmiSessionManager> NewSessionManager();

class LinuxHost : public Host {
 public:
  Result<std::unique_ptr<WmiSessionManager>> NewWmiSessionManager() override;
  VirtualDiskApi& VirtualDisks() override { return disks_; }
  ToolRunner& Tools() override { return tools_; }
  FileSystem& Files() override;

 private:
  linuxhost::VirtualDisks disks_;
  linuxhost::Tools tools_;
};

// The tools' work, also reached by the WMI methods (Format).
// Each returns the tool's output text and its exit status.
struct ToolOutcome {
  std::string output;
  int exitCode = 0;
};
ToolOutcome RunDism(const std::vector<std::string>& args);
ToolOutcome RunFormat(const std::vector<std::string>& args);
ToolOutcome RunBcdboot(const std::vector<std::string>& args);

// A partition named by the GUIDs of its GPT disk and of its entry.
struct BcdTarget {
  std::string diskGuid;
  std::string partitionGuid;
};

// Writes the UEFI boot configuration store (boot manager on the ESP, one
// Windows boot loader on the Windows partition) into the local file
// `bcdPath`, starting from the hive `templatePath` when it is non-empty,
// else from an empty hive.
errors::Error WriteBcdStore(const std::string& bcdPath, const std::string& templatePath, const BcdTarget& esp,
                            const BcdTarget& windows, const std::string& locale);

// The bytes of an empty registry hive (base block and one bin).
std::string EmptyHive();

}  // namespace winhost::linuxhost
