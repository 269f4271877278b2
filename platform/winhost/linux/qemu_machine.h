// The host's virtual machines emulated on Linux: a defined machine is a folder
// with a small definition file under the per-user state folder
// ($XDG_STATE_HOME or ~/.local/state, then "rudedoziro-devedoz/machines/<name>"),
// so a machine left by a crashed run is a real leftover that the next run finds;
// a running machine is a QEMU process (qemu-system-x86_64 with OVMF firmware,
// secure boot off, a per-machine copy of the firmware's variable store), driven
// through its QMP socket in that folder.
//
// Mapping of the Hyper-V resources: the SCSI controller is an AHCI controller
// and its drive addresses are the AHCI ports (Windows has in-box drivers for
// AHCI, not for virtio-scsi); the synthetic network adapter is an e1000e; the
// default switch is QEMU's user-mode network, a named switch is an existing
// Linux bridge of that name, reached through qemu-bridge-helper.
//
// Enabled states: no live process → off (3); the process is being launched →
// starting (10); otherwise from QMP's run state: running → 2, prelaunch,
// inmigrate and the like → 10, paused and suspended → quiesce (9), shutdown
// (the guest has switched off, the process is ending) → 3, errors → other (1);
// a process that does not answer → unknown (0).
//
// Processes this program started are switched off when it exits normally if
// they still run (a guest that ignored every request to shut down); a process
// of a killed run outlives it, as a Hyper-V machine would, and is the leftover
// that the next run removes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/errors/result.h"
#include "platform/winhost/machine.h"

namespace winhost::qemu {

// Where the backend finds its tools and keeps its machines.
struct Options {
  // The folder that holds one folder per machine.
  std::string machinesDir;
  // The emulator, a path or a name looked up in PATH.
  std::string emulator = "qemu-system-x86_64";
  // Holds OVMF_CODE_4M.fd (firmware without secure boot) and OVMF_VARS_4M.fd.
  std::string firmwareDir = "/usr/share/OVMF";
  // The folder of network interfaces (a bridge has a "bridge" entry).
  std::string netClassDir = "/sys/class/net";
  // The KVM device; acceleration is used when it opens for reading and writing.
  std::string kvmDevice = "/dev/kvm";
  // The image inspector used to check a disk before it is attached.
  std::string imageTool = "qemu-img";
};

// The options from the environment: the machines folder under $XDG_STATE_HOME
// (when absolute) or $HOME/.local/state.
Result<Options> DefaultOptions();

Result<std::unique_ptr<MachineManager>> NewManager(Options options);

// A machine's definition as kept in its folder.
struct Definition {
  struct Drive {
    std::string id;        // "<controller>/<address>"
    int address = 0;
    std::string disk;      // local path of the virtual hard disk; empty while none
    std::string format;    // the emulator's name of the disk's format ("vhdx", "vpc")
  };
  struct Controller {
    std::string id;        // "scsi<n>"
    std::vector<Drive> drives;
  };
  struct Adapter {
    std::string id;        // "nic<n>"
    bool connected = false;
    std::string bridge;    // empty: the default switch (user-mode network)
  };
  std::string name;
  int64_t memoryMB = 0;
  int64_t memoryLimitMB = 0;
  int64_t processors = 0;
  std::vector<Controller> controllers;
  std::vector<Adapter> adapters;
};

// How a start runs the emulator, decided from the host.
struct LaunchPlan {
  std::string accel;        // "kvm" or "tcg"
  int64_t processors = 1;   // the definition's, capped to the host's
  std::string firmwareCode; // absolute path
  std::string varsFile;     // the machine's copy, absolute
  std::string machineDir;   // absolute; the emulator runs in it
};

// The emulator's arguments (after the program name) for a definition.
std::vector<std::string> EmulatorArgs(const Definition& def, const LaunchPlan& plan);

// The acceleration to use: KR_HOST_ACCEL ("kvm", "tcg", "auto" or unset) and
// whether the KVM device is usable.
Result<std::string> ChooseAccel(const std::string& setting, bool kvmUsable);

// A host path as a local path: "C:\a\b" is /a/b, absolute Linux paths stay;
// other drive letters and relative paths are refused.
Result<std::string> LocalPath(const std::string& hostPath);

}  // namespace winhost::qemu
