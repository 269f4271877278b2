// Virtual machines of the local host, shaped after the Hyper-V management
// classes of the virtualization WMI namespace (root\virtualization\v2):
// a machine (Msvm_ComputerSystem) is defined from system settings with memory
// and processor settings, gets resources added to its settings (a SCSI
// controller, a synthetic disk drive at an address on it, a virtual hard disk in
// that drive, a synthetic network adapter and its connection to a virtual
// switch), is started, stopped and removed, and reports its CIM enabled state.
//
//   auto vmm = winhost::NewMachineManager();
//   Result<winhost::Machine> m = vmm->DefineMachine({.name = "build-1", .memoryMB = 4096,
//                                                     .memoryLimitMB = 4096, .processors = 4});
//   auto ctl = vmm->AddSCSIController(*m);
//   auto drive = vmm->AddSyntheticDiskDrive(*m, *ctl, 0);
//   vmm->AddVirtualHardDisk(*m, *drive, "C:\\vm\\disk.vhdx");
//   auto nic = vmm->AddSyntheticNetworkAdapter(*m);
//   vmm->ConnectToSwitch(*m, *nic, "");   // the host's default switch
//   vmm->Start(*m);
//
// Every backend appends each operation to the host trace (winhost::Trace) and
// takes every wait from winhost::HostClock().
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/errors/error.h"
#include "platform/errors/result.h"

namespace winhost {

// CIM enabled-state codes (CIM_EnabledLogicalElement.EnabledState).
enum EnabledState : int {
  kStateUnknown = 0,
  kStateOther = 1,
  kStateEnabled = 2,          // running
  kStateDisabled = 3,         // off
  kStateShuttingDown = 4,
  kStateNotApplicable = 5,
  kStateEnabledButOffline = 6,
  kStateInTest = 7,
  kStateDeferred = 8,
  kStateQuiesce = 9,
  kStateStarting = 10,
};

// The `Name` of the host's built-in default switch. Connecting an adapter to
// the switch named "" connects it to this one.
inline constexpr const char* kDefaultSwitchName = "C08CB7B8-9B3C-408E-8E30-5E16A3AEB444";

// What a new machine is defined with. Everything else takes the host's defaults
// for a new machine: generation 2 (UEFI firmware), secure boot off.
struct MachineSettings {
  std::string name;           // the machine's display name (ElementName); unique on the host
  int64_t memoryMB = 0;       // startup memory (virtual quantity)
  int64_t memoryLimitMB = 0;  // memory limit
  int64_t processors = 0;     // virtual processors (a backend may cap it to the host's)
};

// A machine as read from the host. `enabledState` is the state when the value
// was read; operations that change the state update it.
struct Machine {
  std::string name;
  std::string id;             // the backend's reference (the WMI object path on Windows)
  int enabledState = kStateUnknown;
};

// A resource added to a machine's settings: the backend's reference to the
// resulting settings object (its WMI object path on Windows).
using ResourceRef = std::string;

// Sentinels of the machine operations; backends return them (possibly wrapped
// with the machine's name) so that callers can tell the cases apart.
const errors::Error& ErrMachineNotFound();      // "machine not found"
const errors::Error& ErrAlreadyRunning();       // "already running"
const errors::Error& ErrNotInStartableState();  // "machine not in a state to start"
const errors::Error& ErrNotRunning();           // "not running"
const errors::Error& ErrInvalidState();         // "invalid state"
const errors::Error& ErrStopTimedOut();         // "machine did not turn off in time"
const errors::Error& ErrSwitchNotFound();       // "virtual switch not found"

class MachineManager {
 public:
  virtual ~MachineManager() = default;

  // True when a machine with that name is defined.
  virtual Result<bool> Exists(const std::string& name) = 0;

  // The machine with that name and its current enabled state; ErrMachineNotFound
  // when none is defined.
  virtual Result<Machine> GetMachine(const std::string& name) = 0;

  // Defines a new, off machine. A name already in use fails.
  virtual Result<Machine> DefineMachine(const MachineSettings& settings) = 0;

  // Resources of the defined machine's settings.
  virtual Result<ResourceRef> AddSCSIController(const Machine& m) = 0;
  virtual Result<ResourceRef> AddSyntheticDiskDrive(const Machine& m, const ResourceRef& controller,
                                                    int address) = 0;
  // `path` is a host path of an existing virtual hard disk file that no other
  // machine holds.
  virtual Result<ResourceRef> AddVirtualHardDisk(const Machine& m, const ResourceRef& drive,
                                                 const std::string& path) = 0;
  virtual Result<ResourceRef> AddSyntheticNetworkAdapter(const Machine& m) = 0;
  // Connects the adapter to the switch whose display name is `switchName`, or
  // to the default switch (kDefaultSwitchName) when it is empty;
  // ErrSwitchNotFound when no switch has that name.
  virtual errors::Error ConnectToSwitch(const Machine& m, const ResourceRef& adapter,
                                        const std::string& switchName) = 0;

  // Requests the running state and waits for the host's job to finish. Only
  // from off: running or starting gives ErrAlreadyRunning, any other state
  // ErrNotInStartableState.
  virtual errors::Error Start(Machine& m) = 0;

  // Graceful: asks the guest to shut down (reason "User requested", not forced)
  // and waits up to 10 s (200 checks, 50 ms apart) for the off state;
  // ErrStopTimedOut when it does not get there. Only a running machine can be
  // stopped, otherwise ErrNotRunning.
  virtual errors::Error Stop(Machine& m) = 0;

  // Switches the machine off at once, as pulling its power (no guest
  // involvement). A machine that is already off stays off.
  virtual errors::Error TurnOff(Machine& m) = 0;

  // Destroys the machine's definition. Only an off machine can be removed,
  // otherwise ErrInvalidState. With an empty `diskPathToDelete` no file is
  // deleted; otherwise that file is deleted too.
  virtual errors::Error Remove(Machine& m, const std::string& diskPathToDelete) = 0;
};

// The machine manager of this host's backend.
std::unique_ptr<MachineManager> NewMachineManager();

}  // namespace winhost
