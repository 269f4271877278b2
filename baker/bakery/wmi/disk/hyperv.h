// The temporary Hyper-V machine of the first boot: defined around the baked
// VHDX, started, watched until the guest switches itself off, and removed
// again, leaving the VHDX in place.
//
//   auto m = disk::NewHyperVManager(vhdxPath, sizeBytes, {switchName});
//   if (!m) return m.error();
//   if (auto err = m->CreateVM()) return err;
//   auto ctx = std::make_shared<disk::MonitorContext>(winhost::HostClock(), std::chrono::minutes(30));
//   auto report = std::make_shared<disk::VMReport>();
//   std::thread([vm = *m, ctx, report]() mutable { vm.MonitorVM(ctx, report); }).detach();
//   std::optional<bool> done = report->Wait(*ctx);   // nothing: the deadline passed first
//   ctx->Cancel();
//   m->DeleteVM();
//
// A manager is a small value (names and a shared machine manager): the monitor's
// task holds its own copy, so a late monitor never touches a destroyed manager.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock/clock.h"
#include "platform/errors/error.h"
#include "platform/errors/result.h"
#include "platform/winhost/machine.h"

namespace disk {

// The text logged for a machine's enabled-state code ("enabled", "disabled",
// ...; "starting" for 10 and every code outside the table).
std::string VMStateText(int code);

// The machine name of a manager made at `t` (local time):
// "windows-baker-template-YYYYMMDD-HHMMSS-000000000".
std::string VMNameAt(clk::Time t);

// When the monitor must give up: a deadline on a clock, or an explicit cancel.
// Shared between the waiting side (which cancels) and the monitor task.
class MonitorContext {
 public:
  MonitorContext(clk::Clock& clock, clk::Duration timeout);

  clk::Clock& Clock() const { return *clock_; }
  clk::Time Deadline() const { return deadline_; }
  void Cancel();
  // True once cancelled or past the deadline.
  bool Done() const;
  // Why it ended: "context deadline exceeded", "context canceled", or success
  // while it has not ended.
  errors::Error Err() const;

  // Sleeps until `t`, the deadline or a cancel, whichever comes first; false
  // when the context ended first.
  bool SleepUntil(clk::Time t);

  static const errors::Error& DeadlineExceeded();
  static const errors::Error& Canceled();

 private:
  clk::Clock* clock_;
  clk::Time deadline_;
  std::atomic<bool> cancelled_{false};
};

// The monitor's one true/false report. Sending never blocks; only the first
// report counts.
class VMReport {
 public:
  void Send(bool finished);
  // The report if one was sent.
  std::optional<bool> TryReceive();
  // Waits for the report or the end of `ctx`, whichever comes first; nothing
  // when the context ended without a report.
  std::optional<bool> Wait(MonitorContext& ctx);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<bool> value_;
};

struct HyperVManager {
  std::string nameSpace;            // "root\virtualization\v2" (for information)
  std::string hostname;             // "localhost"
  std::shared_ptr<winhost::MachineManager> vmm;
  std::string vmName;
  std::string vhdxDiskPath;         // absolute
  int64_t vhdxDiskSize = 0;         // bytes (recorded only)
  std::string networkSwitchName;    // empty: the host's default switch
  clk::Clock* clock = nullptr;      // every wait of the manager; the host clock by default

  // Removes a leftover machine of the same name, defines the machine, attaches
  // disk and network, starts it. On failure nothing of the new machine is left.
  errors::Error CreateVM();
  errors::Error startVM();
  // Watches the machine every 30 s until it is off (reports true) or `ctx`
  // ends (reports false). Sends exactly one report. Meant for a task of its
  // own; the manager should be a copy owned by that task.
  void MonitorVM(std::shared_ptr<MonitorContext> ctx, std::shared_ptr<VMReport> report);
  // Stops the machine if it is not off and removes its definition; the VHDX
  // file stays.
  errors::Error DeleteVM();
};

// A manager for the VHDX at `vhdxPath` (made absolute) over the host's machine
// manager. Only the first switch name, if any, is used.
Result<HyperVManager> NewHyperVManager(const std::string& vhdxPath, int64_t vhdxDiskSize,
                                       const std::vector<std::string>& switchNames = {});

// The same over a given machine manager and clock, whose time also names the
// machine (tests, other hosts).
Result<HyperVManager> NewHyperVManager(const std::string& vhdxPath, int64_t vhdxDiskSize,
                                       const std::vector<std::string>& switchNames,
                                       std::shared_ptr<winhost::MachineManager> vmm, clk::Clock& clock);

}  // namespace disk
