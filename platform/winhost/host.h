// Pieces shared by every Windows host facility (disks, machines, tools), on
// every backend: the host's clock and the operation trace.
//
// KR_HOST_TIME_SCALE (a positive number, default 1) scales every wait, poll,
// ticker and deadline taken from the host clock: 0.01 runs a 20 s poll in
// 0.2 s of real time. It is a testing aid; the code keeps its real intervals.
//
// KR_HOST_TRACE names a file to which every host operation (WMI call, tool run,
// attach/detach, machine operation) is appended as one JSON object per line,
// so that tests can check order and clean-up from outside the process.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/clock/clock.h"
#include "platform/errors/error.h"

namespace winhost {

// The clock every host-side wait uses: the real clock, or a clock running
// 1/KR_HOST_TIME_SCALE times as fast. An invalid setting counts as 1 (see
// CheckHostSettings).
clk::Clock& HostClock();

// The scale factor in effect (1 when unset or invalid).
double TimeScale();

// An error naming the variable when KR_HOST_TIME_SCALE is set but is not a
// positive finite number; empty otherwise. The bake checks it before any
// host work so that a typo is not silently run at full length.
errors::Error CheckHostSettings();

// Appends `event` (an object, with at least an "op" member) as one line to the
// KR_HOST_TRACE file; does nothing when the variable is unset or empty. Lines
// from several threads or processes never interleave (one O_APPEND write each).
// Failures to write the trace are ignored: it is a diagnostic, not a result.
void Trace(const nlohmann::ordered_json& event);

}  // namespace winhost
