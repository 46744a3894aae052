#include "input_end.h"

#include "base/http_client.h"

namespace pelmar::dev {

void InputEnd::begin() {
  output_.begin_end();
  tick();
}

void InputEnd::tick() {
  const auto began = output_.end_began();
  if (!began) return;
  tasks_.cancel_all();
  // Process-wide: a command's requests carry no cancel flag, and the updater has a client
  // of its own.
  if (OutputWriter::Clock::now() - *began >= kGrace) core::end_all_http_requests();
}

}  // namespace pelmar::dev
