#pragma once

#include "base/clock.h"
#include "base/result.h"
#include "base/cancel_flag.h"

namespace pelmar::core {

// The cancellable waits: a loop of sleeps no longer than `poll` that tests the flag
// before each sleep and after the last one. A cancel is therefore seen within one poll
// period, and a flag already set ends the wait with Cancelled without sleeping at all.
// Cancelled is the only failure. `poll` must be positive.
//
// Single sleeps that the flag must not interrupt (the retry back-off) call
// Clock::sleep_for directly and test the flag when it returns.

// Waits until the clock reads `deadline` or later; a deadline already passed returns at
// once (after the flag test).
Status wait_until_cancellable(const Clock& clock, MonoTime deadline, const CancelFlag& cancel,
                              Duration poll);

// Waits for `total` from now.
Status sleep_cancellable(const Clock& clock, Duration total, const CancelFlag& cancel,
                         Duration poll);

}  // namespace pelmar::core
