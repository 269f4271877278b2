// Interruption of a bake by SIGINT or SIGTERM. While an InterruptScope is
// alive the two signals do not end the process: they are recorded, the bake
// stops waiting at its next check, releases what it holds (machine, ISO,
// attached disk) and returns an error carrying the signal. The process then
// ends with status 128 + the signal (130 for SIGINT, 143 for SIGTERM), as a
// shell reports a program ended by that signal.
#pragma once

#include <string>

#include "platform/errors/error.h"

namespace wmi {

// The record an interruption error carries.
struct Interrupted : errors::Detail {
  explicit Interrupted(int s) : signal(s) {}
  int signal;
};

class InterruptScope {
 public:
  InterruptScope();   // catches SIGINT and SIGTERM (nested scopes share one catch)
  ~InterruptScope();  // restores the previous handling
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;
};

// The signal received inside the current scope, or 0.
int PendingInterrupt();

// "interrupted by SIGINT" (or SIGTERM) with an Interrupted record while a
// signal is pending; success otherwise.
errors::Error InterruptError();

// Logs a resource that was released after an interruption ("what" names it);
// does nothing when no signal is pending.
void NoteReleased(const std::string& what);

// Makes the process end with 128 + `signal` whatever status it exits with
// later (standard streams are flushed first). Called once the clean-ups are
// done.
void ExitWithSignalStatus(int signal);

// Clears a pending signal and the exit status it arranged (tests).
void ResetInterruptForTesting();

}  // namespace wmi
