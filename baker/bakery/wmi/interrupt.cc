#include "baker/bakery/wmi/interrupt.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/slog/slog.h"

namespace wmi {

namespace {

std::atomic<int> pending{0};
std::atomic<int> exitStatus{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free flag");

std::mutex scopeMu;
int scopeDepth = 0;
struct sigaction previousInt, previousTerm;

extern "C" void onSignal(int sig) {
  int expected = 0;
  pending.compare_exchange_strong(expected, sig);
}

const char* signalName(int sig) { return sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "signal"; }

extern "C" void exitWithStatus() {
  int status = exitStatus.load();
  if (status == 0) return;
  std::fflush(nullptr);
  _exit(status);
}

}  // namespace

InterruptScope::InterruptScope() {
  std::lock_guard<std::mutex> lk(scopeMu);
  if (scopeDepth++ > 0) return;
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, &previousInt);
  sigaction(SIGTERM, &sa, &previousTerm);
}

InterruptScope::~InterruptScope() {
  std::lock_guard<std::mutex> lk(scopeMu);
  if (--scopeDepth > 0) return;
  sigaction(SIGINT, &previousInt, nullptr);
  sigaction(SIGTERM, &previousTerm, nullptr);
}

int PendingInterrupt() { return pending.load(); }

errors::Error InterruptError() {
  int sig = pending.load();
  if (sig == 0) return {};
  return errors::WithDetail(std::string("interrupted by ") + signalName(sig), std::make_shared<Interrupted>(sig));
}

void NoteReleased(const std::string& what) {
  if (pending.load() == 0) return;
  slog::Info("released after interruption", slog::String("resource", what));
}

void ExitWithSignalStatus(int signal) {
  static std::once_flag registered;
  exitStatus.store(128 + signal);
  std::call_once(registered, [] { std::atexit(exitWithStatus); });
}

void ResetInterruptForTesting() {
  pending.store(0);
  exitStatus.store(0);
}

}  // namespace wmi
