/*
 * Waits for a deadline in short sleeps; sleep_cancellable fixes its deadline once at the start, so
 * late wake-ups do not add up over the polls.
 */
#include "base/wait.h"

#include <algorithm>
#include <cassert>

namespace pelmar::core {

Status wait_until_cancellable(const Clock& clock, MonoTime deadline, const CancelFlag& cancel,
                              Duration poll) {
  assert(poll > Duration::zero());
  for (;;) {
    // Tested before the time, so a cancel wins even when the deadline has passed.
    if (cancel.is_cancelled()) return CoreError::cancelled();
    const Duration remaining = deadline - clock.now();
    if (remaining <= Duration::zero()) return ok_status();
    clock.sleep_for(std::min(remaining, poll));
  }
}

Status sleep_cancellable(const Clock& clock, Duration total, const CancelFlag& cancel,
                         Duration poll) {
  return wait_until_cancellable(clock, clock.now() + total, cancel, poll);
}

}  // namespace pelmar::core
