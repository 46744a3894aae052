#include "stop_signals.h"

#include <pthread.h>

#include <utility>

namespace pelmar::dev {

StopSignals::StopSignals(core::CancelFlagPtr cancel) {
  sigemptyset(&signals_);
  sigaddset(&signals_, SIGINT);
  sigaddset(&signals_, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
  waiter_ = std::jthread([this, cancel = std::move(cancel)] {
    int signal_number = 0;
    sigwait(&signals_, &signal_number);
    if (!closing_.load()) cancel->cancel();
  });
}

StopSignals::~StopSignals() {
  // Wakes the waiter when no signal came; the flag tells it this is no stop request.
  closing_.store(true);
  pthread_kill(waiter_.native_handle(), SIGTERM);
}

}  // namespace pelmar::dev
