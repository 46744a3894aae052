/*
 * Checks retry_backoff() on a ManualClock, whose monotonic time moves by the length of the sleep,
 * so delays are compared exactly without waiting. The delay is 500 ms doubled per attempt up to
 * 8000 ms, plus the wall clock's sub-second nanoseconds modulo 251, in milliseconds.
 */
#include "base/retry_backoff.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

namespace pelmar::core {
namespace {

using namespace std::chrono_literals;

TEST(RetryBackoff, SleepsOnceForTheDoublingDelayPlusJitter) {
  struct Case {
    const char* name;
    std::uint32_t attempt;
    Duration wall_offset;  // from a whole second after the epoch
    Duration want;
  };
  // Attempt 4 gives 500 * 16 = 8000. Jitter is added after the cap, hence 8250, and 251 mod 251 =
  // 0 leaves 1000.
  const Case cases[] = {
      {"attempt 0, no jitter", 0, 0ns, 500ms},
      {"attempt 1", 1, 0ns, 1000ms},
      {"attempt 2", 2, 0ns, 2000ms},
      {"attempt 3", 3, 0ns, 4000ms},
      {"attempt 4 reaches the cap", 4, 0ns, 8000ms},
      {"attempt 5 stays at the cap", 5, 0ns, 8000ms},
      {"attempt 6 stays at the cap", 6, 0ns, 8000ms},
      {"jitter from the sub-second nanoseconds", 0, 300ns, 549ms},  // 300 mod 251 = 49
      {"largest jitter", 6, 250ns, 8250ms},
      {"whole seconds do not count", 1, 3s + 251ns, 1000ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    clock.set_wall(ManualClock::kWallStart + c.wall_offset);
    const MonoTime before = clock.now();
    retry_backoff(clock, c.attempt);
    EXPECT_EQ(clock.now() - before, c.want);
  }
}

TEST(RetryBackoff, HasNoJitterBeforeTheEpoch) {
  // 300 ns into its second would give 49 ms of jitter after the epoch.
  ManualClock clock(WallTime(-1s + 300ns));
  const MonoTime before = clock.now();
  retry_backoff(clock, 0);
  EXPECT_EQ(clock.now() - before, 500ms);
}

}  // namespace
}  // namespace pelmar::core
