#include "base/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "support/wait_until.h"

namespace pelmar::core {
namespace {

using namespace std::chrono_literals;

TEST(ManualClockTest, SleepAdvancesBothReadingsAtOnce) {
  ManualClock clock;
  const MonoTime mono = clock.now();
  const WallTime wall = clock.wall_now();
  const auto real_start = std::chrono::steady_clock::now();

  clock.sleep_for(18min);

  // A real sleep would take the whole 18 minutes.
  EXPECT_LT(std::chrono::steady_clock::now() - real_start, 1min);
  EXPECT_EQ(clock.now() - mono, 18min);
  EXPECT_EQ(clock.wall_now() - wall, 18min);
}

TEST(ManualClockTest, ConcurrentSleepsEachAdvanceTime) {
  ManualClock clock;
  const MonoTime start = clock.now();
  constexpr int kThreads = 8;
  constexpr int kSleeps = 200;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&clock] {
        for (int i = 0; i < kSleeps; ++i) clock.sleep_for(1ms);
      });
    }
  }
  EXPECT_EQ(clock.now() - start, kThreads * kSleeps * 1ms);
}

TEST(ManualClockTest, TimeNeverMovesBackwardsButWallCanBeSet) {
  ManualClock clock;
  const MonoTime mono = clock.now();
  const WallTime wall = clock.wall_now();

  clock.advance(-5s);
  clock.sleep_for(-5s);
  clock.advance(Duration::zero());
  EXPECT_EQ(clock.now(), mono);
  EXPECT_EQ(clock.wall_now(), wall);

  // A user setting the system time back moves the wall reading alone.
  clock.set_wall(wall - 1h);
  EXPECT_EQ(clock.wall_now(), wall - 1h);
  EXPECT_EQ(clock.now(), mono);

  clock.advance(2s);
  EXPECT_EQ(clock.now(), mono + 2s);
  EXPECT_EQ(clock.wall_now(), wall - 1h + 2s);
}

// A wait on virtual time never moves it: it ends when the condition comes true, or
// when another thread carries time to its deadline.
TEST(ManualClockTest, WaitEndsOnItsConditionOrOnTimeMovedByOthers) {
  struct Case {
    const char* name;
    bool set_condition;  // otherwise the clock is advanced past the deadline
    bool want;
  };
  const Case cases[] = {{"condition set", true, true}, {"time moved", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    const MonoTime start = clock.now();
    std::mutex mu;
    std::condition_variable cv;
    bool condition = false;
    bool waiting = false;
    std::optional<bool> got;
    std::jthread waiter([&] {
      std::unique_lock lock(mu);
      waiting = true;
      got = clock.wait_for(cv, lock, 50ms, [&] { return condition; });
    });
    // Once `waiting` is seen under the lock, the waiter is inside its wait.
    const auto is_waiting = [&] {
      std::lock_guard lock(mu);
      return waiting;
    };
    EXPECT_TRUE(testing::wait_until(is_waiting, 30s, "the waiter to wait", 1ms));
    if (c.set_condition) {
      std::lock_guard lock(mu);
      condition = true;
      cv.notify_one();
    } else {
      clock.advance(50ms);
    }
    waiter.join();
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(clock.now() - start, c.set_condition ? 0ms : 50ms);
  }
}

TEST(SystemClockTest, SleepsForRealAndIsShared) {
  const auto clock = system_clock();
  EXPECT_EQ(clock, system_clock());
  const MonoTime start = clock->now();
  clock->sleep_for(20ms);
  EXPECT_GE(clock->now() - start, 20ms);
  // The wall reading is the system's, not some other epoch.
  EXPECT_LT(std::chrono::abs(clock->wall_now() - std::chrono::system_clock::now()), 1min);
}

}  // namespace
}  // namespace pelmar::core
