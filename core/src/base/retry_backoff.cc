/*
 * Sleeps once on the given clock for a capped exponential delay plus jitter.
 */
#include "base/retry_backoff.h"

#include <algorithm>
#include <chrono>

namespace pelmar::core {

void retry_backoff(const Clock& clock, std::uint32_t attempt) {
  using std::chrono::milliseconds;
  // Attempt 3 gives 500 << 3 = 4000 ms; the cap on the shift also keeps a huge attempt number from
  // overflowing it.
  const milliseconds base{500LL << std::min<std::uint32_t>(attempt, 4)};
  const auto since_epoch =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock.wall_now().time_since_epoch());
  const long long jitter_ms =
      since_epoch.count() < 0 ? 0 : since_epoch.count() % 1'000'000'000LL % 251;
  clock.sleep_for(base + milliseconds{jitter_ms});
}

}  // namespace pelmar::core
