#include "base/wait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

namespace pelmar::core {
namespace {

using namespace std::chrono_literals;

// Delegates to another clock and records every sleep, calling `on_sleep` (with the
// 1-based number of the sleep) just before it.
class ObservedClock final : public Clock {
 public:
  explicit ObservedClock(const Clock& inner, std::function<void(int)> on_sleep = {})
      : inner_(inner), on_sleep_(std::move(on_sleep)) {}

  MonoTime now() const override { return inner_.now(); }
  WallTime wall_now() const override { return inner_.wall_now(); }
  void sleep_for(Duration d) const override {
    int number;
    {
      std::lock_guard lock(mu_);
      sleeps_.push_back(d);
      number = static_cast<int>(sleeps_.size());
    }
    if (on_sleep_) on_sleep_(number);
    inner_.sleep_for(d);
  }
  bool wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Duration d,
                const std::function<bool()>& ready) const override {
    return inner_.wait_for(cv, lock, d, ready);
  }

  std::vector<Duration> sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  const Clock& inner_;
  std::function<void(int)> on_sleep_;
  mutable std::mutex mu_;
  mutable std::vector<Duration> sleeps_;
};

TEST(SleepCancellableTest, SleepsInPollSizedSteps) {
  struct Case {
    const char* name;
    Duration total;
    Duration poll;
    std::vector<Duration> want;
  };
  const Case cases[] = {
      {"exact multiple", 300ms, 100ms, {100ms, 100ms, 100ms}},
      {"last step shortened", 25ms, 10ms, {10ms, 10ms, 5ms}},
      {"shorter than one poll", 30ms, 50ms, {30ms}},
      {"zero", 0ms, 100ms, {}},
      {"negative", -1s, 100ms, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock manual;
    ObservedClock clock(manual);
    const MonoTime start = manual.now();
    CancelFlag cancel;

    EXPECT_TRUE(sleep_cancellable(clock, c.total, cancel, c.poll).ok());
    EXPECT_EQ(clock.sleeps(), c.want);
    EXPECT_EQ(manual.now() - start, std::max(c.total, Duration::zero()));
  }
}

TEST(SleepCancellableTest, FlagAlreadySetEndsWithoutSleeping) {
  ManualClock manual;
  ObservedClock clock(manual);
  CancelFlag cancel;
  cancel.cancel();

  for (Duration total : {Duration(1h), Duration::zero()}) {
    const Status status = sleep_cancellable(clock, total, cancel, 100ms);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), CoreError::cancelled());
  }
  EXPECT_TRUE(clock.sleeps().empty());
}

TEST(SleepCancellableTest, CancelDuringASleepIsSeenWhenItEnds) {
  // The cancel arrives during the third sleep; it must be seen right after it, also
  // when that sleep is the last one the wait needed.
  for (Duration total : {Duration(1h), Duration(300ms)}) {
    SCOPED_TRACE(total.count());
    ManualClock manual;
    CancelFlag cancel;
    ObservedClock clock(manual, [&cancel](int number) {
      if (number == 3) cancel.cancel();
    });

    const Status status = sleep_cancellable(clock, total, cancel, 100ms);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), CoreError::cancelled());
    EXPECT_EQ(clock.sleeps().size(), 3u);
  }
}

TEST(SleepCancellableTest, CancelFromAnotherThreadEndsARealWaitWithinAPoll) {
  CancelFlag cancel;
  std::latch sleeping(1);
  ObservedClock clock(*system_clock(), [&sleeping](int number) {
    if (number == 1) sleeping.count_down();
  });
  std::jthread canceller([&] {
    sleeping.wait();
    cancel.cancel();
  });

  const MonoTime start = std::chrono::steady_clock::now();
  const Status status = sleep_cancellable(clock, 1h, cancel, 50ms);
  // A missed cancel sleeps the hour; the bound is many polls, for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), CoreError::cancelled());
}

}  // namespace
}  // namespace pelmar::core
