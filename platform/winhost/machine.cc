#include "platform/winhost/machine.h"

namespace winhost {

#define KR_MACHINE_SENTINEL(fn, text)        \
  const errors::Error& fn() {                \
    static const errors::Error e = errors::New(text); \
    return e;                                \
  }

KR_MACHINE_SENTINEL(ErrMachineNotFound, "machine not found")
KR_MACHINE_SENTINEL(ErrAlreadyRunning, "already running")
KR_MACHINE_SENTINEL(ErrNotInStartableState, "machine not in a state to start")
KR_MACHINE_SENTINEL(ErrNotRunning, "not running")
KR_MACHINE_SENTINEL(ErrInvalidState, "invalid state")
KR_MACHINE_SENTINEL(ErrStopTimedOut, "machine did not turn off in time")
KR_MACHINE_SENTINEL(ErrSwitchNotFound, "virtual switch not found")

#undef KR_MACHINE_SENTINEL

}  // namespace winhost
