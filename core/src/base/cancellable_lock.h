#pragma once

#include <chrono>
#include <mutex>

#include "base/cancel_flag.h"
#include "base/result.h"

namespace pelmar::core {

// Takes `mutex` like any other wait of a task: a set `cancel` (nullptr: none) ends the
// wait with Cancelled, seen within 100 ms. Meant for locks held across a request, whose
// holder may take that long.
inline Result<std::unique_lock<std::timed_mutex>> lock_unless_cancelled(std::timed_mutex& mutex,
                                                                        const CancelFlag* cancel) {
  constexpr std::chrono::milliseconds kPoll{100};
  std::unique_lock lock(mutex, std::defer_lock);
  while (!lock.try_lock_for(kPoll)) {
    if (cancel != nullptr && cancel->is_cancelled()) return CoreError::cancelled();
  }
  return lock;
}

}  // namespace pelmar::core
