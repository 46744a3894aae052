#include "base/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace pelmar::core {
namespace {

using namespace std::chrono_literals;

TEST(ManualClockTest, SleepAdvancesBothReadingsAtOnce) {
  ManualClock clock;
  const MonoTime mono = clock.now();
  const WallTime wall = clock.wall_now();
  const auto real_start = std::chrono::steady_clock::now();

  clock.sleep_for(18min);

  EXPECT_LT(std::chrono::steady_clock::now() - real_start, 1s);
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
