#include "input_end.h"

#include "base/http_client.h"

namespace pelmar::dev {

void InputEnd::begin() {
  if (!closed_at_) closed_at_ = Clock::now();
  tick();
}

void InputEnd::tick() {
  if (!closed_at_) return;
  tasks_.cancel_all();
  const Clock::duration since = Clock::now() - *closed_at_;
  // Process-wide: a command's requests carry no cancel flag, and the updater has a client
  // of its own.
  if (since >= kGrace) core::end_all_http_requests();
  if (since >= kLastStop) host_.end_now();
}

}  // namespace pelmar::dev
