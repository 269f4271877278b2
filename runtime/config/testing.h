// Hooks for tests of the configuration lock: a shorter wait, and forgetting the
// lock path that a process otherwise computes only once.
#pragma once

#include "platform/lock/lock.h"

namespace config::testing {

void SetLockOptions(const lock::Options& opts);
void ResetLockPath();

}  // namespace config::testing
