#pragma once

#include <signal.h>

#include <atomic>
#include <thread>

#include "base/cancel_flag.h"

namespace pelmar::dev {

// Turns SIGINT and SIGTERM into a cancel request. The signals are taken by one waiting
// thread, never by a handler, so nothing global is needed; construct it in main()
// before any other thread starts so that every thread inherits the blocked mask.
class StopSignals {
 public:
  explicit StopSignals(core::CancelFlagPtr cancel);
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  sigset_t signals_;
  std::atomic<bool> closing_{false};
  std::jthread waiter_;
};

}  // namespace pelmar::dev
