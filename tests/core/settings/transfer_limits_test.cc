#include "settings/transfer_limits.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "support/wait_until.h"

namespace pelmar::core {
namespace {

using namespace std::chrono_literals;

// Delegates to another clock, records every sleep and wait on a condition, and calls
// the hook (with the 1-based number of the sleep or wait) just before it, on the
// waiting thread. A hooked wait runs its hook with the caller's lock released, as
// another thread would, and then ends as if notified, so what the hook did is seen at
// once.
class RecordingClock final : public Clock {
 public:
  explicit RecordingClock(std::shared_ptr<Clock> inner) : inner_(std::move(inner)) {}

  void on_sleep(std::function<void(int)> hook) { hook_ = std::move(hook); }

  MonoTime now() const override { return inner_->now(); }
  WallTime wall_now() const override { return inner_->wall_now(); }
  void sleep_for(Duration d) const override {
    const int number = record(d);
    if (hook_) hook_(number);
    inner_->sleep_for(d);
  }
  bool wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Duration d,
                const std::function<bool()>& ready) const override {
    const int number = record(d);
    if (!hook_) return inner_->wait_for(cv, lock, d, ready);
    lock.unlock();
    hook_(number);
    lock.lock();
    return ready();
  }

  std::vector<Duration> sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  int record(Duration d) const {
    std::lock_guard lock(mu_);
    sleeps_.push_back(d);
    return static_cast<int>(sleeps_.size());
  }

  std::shared_ptr<Clock> inner_;
  std::function<void(int)> hook_;
  mutable std::mutex mu_;
  mutable std::vector<Duration> sleeps_;
};

// Virtual time under a recording clock.
struct VirtualTime {
  std::shared_ptr<ManualClock> manual = std::make_shared<ManualClock>();
  std::shared_ptr<RecordingClock> clock = std::make_shared<RecordingClock>(manual);
};

using Wait = std::function<Status(TransferLimits&, const CancelFlag&)>;

// Limits under which each of clock_waits() has to wait: one upload slot, a slow upload.
const TransferSettings kWaitSettings{5, 1, std::nullopt, 1000};

// The waits that sleep through the limits' clock, with the period of their sleeps.
struct ClockWait {
  const char* name;
  Wait wait;
  Duration period;
};

std::vector<ClockWait> clock_waits() {
  return {
      {"transfer slot",
       [](TransferLimits& limits, const CancelFlag& cancel) -> Status {
         CancelFlag keep;
         Result<TransferSlot> held = acquire_transfer_slot(limits.upload(), keep);
         if (!held) return std::move(held).error();
         Result<TransferSlot> second = acquire_transfer_slot(limits.upload(), cancel);
         if (!second) return std::move(second).error();
         return ok_status();
       },
       50ms},
      {"bandwidth",
       [](TransferLimits& limits, const CancelFlag& cancel) {
         return throttle_bandwidth(*limits.upload(), 1'000'000, cancel);
       },
       10ms},
      {"back-off",
       [](TransferLimits& limits, const CancelFlag& cancel) {
         extend_backoff(limits.gates(), 30s);
         return wait_for_backoff(limits.gates(), cancel);
       },
       100ms},
  };
}

TEST(TransferLimitsTest, BuildsFromNormalisedSettingsWithFixedGates) {
  VirtualTime time;
  TransferLimits limits({0, 9, 0, 20'000'000'000}, time.clock);

  EXPECT_EQ(current_transfer_settings(limits),
            (TransferSettings{1, 3, std::nullopt, 10'485'760'000}));
  EXPECT_EQ(limits.gates().upload_file_permits().available(), 3u);
  EXPECT_EQ(limits.gates().hash_permits().available(), 2u);
  EXPECT_EQ(limits.gates().put_permits().available(), 24u);
  EXPECT_EQ(limits.gates().complete_permits().available(), 12u);

  // The normalised count is what admits: one download, then nobody.
  CancelFlag cancel;
  Result<TransferSlot> first = acquire_transfer_slot(limits.download(), cancel);
  ASSERT_TRUE(first.ok());
  time.clock->on_sleep([&](int) { cancel.cancel(); });
  EXPECT_FALSE(acquire_transfer_slot(limits.download(), cancel).ok());
}

TEST(ThrottleBandwidthTest, PaysForChunksFromABucketOfATenthOfASecond) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> rate;
    Duration idle;  // virtual time between the limiter's creation and the call
    std::uint64_t bytes;
    Duration min_wait;
    Duration max_wait;
  };
  const Case cases[] = {
      {"empty bucket", 1000, 0ms, 250, 250ms, 260ms},
      {"an idle second banks only a tenth", 1000, 1s, 1000, 900ms, 910ms},
      {"a full tenth goes through at once", 1000, 1s, 100, 0ms, 0ms},
      {"capacity never below one byte", 5, 10s, 2, 200ms, 210ms},
      {"unlimited", std::nullopt, 0ms, 1'000'000'000, 0ms, 0ms},
      {"zero bytes", 1000, 0ms, 0, 0ms, 0ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualTime time;
    DirectionLimiter limiter(time.clock, 1, c.rate);
    time.manual->advance(c.idle);
    const MonoTime start = time.manual->now();
    std::atomic<std::uint64_t> waits = 0;
    CancelFlag cancel;

    ASSERT_TRUE(throttle_bandwidth(limiter, c.bytes, cancel, &waits).ok());
    const Duration waited = time.manual->now() - start;
    EXPECT_GE(waited, c.min_wait);
    EXPECT_LE(waited, c.max_wait);
    const std::vector<Duration> sleeps = time.clock->sleeps();
    EXPECT_EQ(sleeps, std::vector<Duration>(sleeps.size(), 10ms));
    EXPECT_EQ(waits.load(), sleeps.size());
  }
}

TEST(ThrottleBandwidthTest, BucketKeepsItsBalanceUnlessTheBandwidthChanges) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> before;
    std::optional<std::uint64_t> after;
    bool want_wait;
  };
  const Case cases[] = {
      {"same bandwidth keeps the balance", 1000, 1000, false},
      {"another bandwidth empties the bucket", 1000, 2000, true},
      {"limited after unlimited starts empty from now", std::nullopt, 1000, true},
      {"unlimited never waits", 1000, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualTime time;
    DirectionLimiter limiter(time.clock, 1, c.before);
    CancelFlag cancel;
    // An idle second fills the bucket to 100 bytes; 40 are spent, 60 stay.
    time.manual->advance(1s);
    ASSERT_TRUE(throttle_bandwidth(limiter, 40, cancel).ok());

    apply_direction_limits(limiter, 1, c.after);
    std::atomic<std::uint64_t> waits = 0;
    ASSERT_TRUE(throttle_bandwidth(limiter, 60, cancel, &waits).ok());
    EXPECT_EQ(waits.load() > 0, c.want_wait);
  }
}

TEST(TransferSlotTest, LoweredLimitAdmitsNobodyUntilEnoughSlotsDrop) {
  VirtualTime time;
  auto limiter = std::make_shared<DirectionLimiter>(time.clock, 3, std::nullopt);
  CancelFlag cancel;
  std::optional<TransferSlot> held[3];
  for (auto& slot : held) {
    Result<TransferSlot> got = acquire_transfer_slot(limiter, cancel);
    ASSERT_TRUE(got.ok());
    slot.emplace(std::move(got).value());
  }
  ASSERT_TRUE(time.clock->sleeps().empty());

  // Running transfers keep their slots; one drops before each retry.
  apply_direction_limits(*limiter, 1, std::nullopt);
  time.clock->on_sleep([&](int number) {
    if (number <= 3) {
      held[number - 1].reset();
    } else {
      cancel.cancel();  // a slot that was never given back
    }
  });
  Result<TransferSlot> next = acquire_transfer_slot(limiter, cancel);
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(time.clock->sleeps(), (std::vector<Duration>{50ms, 50ms, 50ms}));

  // A moved slot is given back once, by its last holder.
  TransferSlot moved = std::move(next).value();
  time.clock->on_sleep([&](int) { cancel.cancel(); });
  EXPECT_FALSE(acquire_transfer_slot(limiter, cancel).ok());
  { TransferSlot gone = std::move(moved); }
  CancelFlag fresh;
  EXPECT_TRUE(acquire_transfer_slot(limiter, fresh).ok());
}

// Virtual time whose waits on a condition end only when notified: a wait that would
// otherwise have run out is counted as missed (after a long real-time guard, so a
// forgotten notification fails the test instead of hanging it). Sleeps advance the
// virtual time as usual.
class NotifiedWaitsClock final : public Clock {
 public:
  MonoTime now() const override { return manual_.now(); }
  WallTime wall_now() const override { return manual_.wall_now(); }
  void sleep_for(Duration d) const override { manual_.sleep_for(d); }
  bool wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Duration,
                const std::function<bool()>& ready) const override {
    ++waits_;
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (!ready()) {
      if (cv.wait_until(lock, give_up) == std::cv_status::timeout) {
        ++missed_;
        return ready();
      }
    }
    return true;
  }

  int waits() const { return waits_; }
  int missed() const { return missed_; }

 private:
  ManualClock manual_;
  mutable std::atomic<int> waits_ = 0;
  mutable std::atomic<int> missed_ = 0;
};

TEST(TransferSlotTest, WaiterIsWokenAsSoonAsThereIsRoom) {
  struct Case {
    const char* name;
    // Makes room for one more transfer on a limiter whose single slot is `held`.
    std::function<void(std::optional<TransferSlot>& held, DirectionLimiter&)> make_room;
  };
  const Case cases[] = {
      {"slot given back",
       [](std::optional<TransferSlot>& held, DirectionLimiter&) { held.reset(); }},
      {"limit raised",
       [](std::optional<TransferSlot>&, DirectionLimiter& limiter) {
         apply_direction_limits(limiter, 2, std::nullopt);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<NotifiedWaitsClock>();
    auto limiter = std::make_shared<DirectionLimiter>(clock, 1, std::nullopt);
    CancelFlag cancel;
    std::optional<TransferSlot> held;
    held.emplace(acquire_transfer_slot(limiter, cancel).value());
    const MonoTime start = clock->now();

    std::optional<Result<TransferSlot>> got;
    std::jthread waiter([&] { got.emplace(acquire_transfer_slot(limiter, cancel)); });
    // The waiter holds the limiter's lock until it blocks, so room made once its wait
    // has begun reaches it there.
    EXPECT_TRUE(testing::wait_until([&] { return clock->waits() > 0; }, 30s, "the wait to begin"));
    c.make_room(held, *limiter);
    waiter.join();

    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(got->ok());
    EXPECT_EQ(clock->waits(), 1);
    EXPECT_EQ(clock->missed(), 0);
    // Nothing slept out a poll period.
    EXPECT_EQ(clock->now(), start);
  }
}

TEST(BackoffTest, DeadlineOnlyMovesLater) {
  struct Case {
    const char* name;
    std::vector<Duration> extensions;
    Duration idle;  // virtual time between the extensions and the wait
    Duration want_wait;
  };
  const Case cases[] = {
      {"no back-off", {}, 0ms, 0ms},
      {"a shorter delay keeps the first deadline", {30s, 5s}, 0ms, 30s},
      {"a longer delay moves it", {5s, 30s}, 0ms, 30s},
      {"a passed deadline delays nobody", {1s}, 2s, 0ms},
      {"uneven remainder", {250ms}, 0ms, 250ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualTime time;
    TransferGates gates(time.clock);
    for (Duration delay : c.extensions) extend_backoff(gates, delay);
    time.manual->advance(c.idle);
    const MonoTime start = time.manual->now();
    CancelFlag cancel;

    ASSERT_TRUE(wait_for_backoff(gates, cancel).ok());
    EXPECT_EQ(time.manual->now() - start, c.want_wait);
    for (Duration slept : time.clock->sleeps()) EXPECT_LE(slept, 100ms);
  }
}

TEST(BackoffTest, WaitHonoursADeadlineExtendedMeanwhile) {
  VirtualTime time;
  TransferGates gates(time.clock);
  const MonoTime start = time.manual->now();
  extend_backoff(gates, 1s);
  // Half-way through, the service asks for another 5 s.
  time.clock->on_sleep([&](int number) {
    if (number == 6) extend_backoff(gates, 5s);
  });
  CancelFlag cancel;

  ASSERT_TRUE(wait_for_backoff(gates, cancel).ok());
  EXPECT_EQ(time.manual->now() - start, 5500ms);
}

TEST(TransferWaitsTest, CancelIsSeenAfterOnePeriod) {
  for (const ClockWait& c : clock_waits()) {
    SCOPED_TRACE(c.name);
    VirtualTime time;
    TransferLimits limits(kWaitSettings, time.clock);
    CancelFlag cancel;
    time.clock->on_sleep([&](int) { cancel.cancel(); });

    Status got = c.wait(limits, cancel);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind(), CoreError::Kind::Cancelled);
    EXPECT_EQ(time.clock->sleeps(), std::vector<Duration>{c.period});
  }
}

TEST(TransferWaitsTest, FlagAlreadySetEndsBeforeWaiting) {
  VirtualTime time;
  TransferLimits limits(kWaitSettings, time.clock);
  CancelFlag cancel;
  cancel.cancel();

  EXPECT_FALSE(acquire_transfer_slot(limits.upload(), cancel).ok());
  EXPECT_FALSE(acquire_permit(limits.gates().put_permits(), cancel).ok());
  EXPECT_FALSE(throttle_bandwidth(*limits.upload(), 1, cancel).ok());
  // Nothing to pay for or to wait out: no reason to look at the flag.
  EXPECT_TRUE(throttle_bandwidth(*limits.upload(), 0, cancel).ok());
  EXPECT_TRUE(wait_for_backoff(limits.gates(), cancel).ok());
  EXPECT_TRUE(time.clock->sleeps().empty());
}

// Real time: a cancel set while a wait sleeps ends it promptly, the semaphore's timed
// wait included.
TEST(TransferWaitsTest, CancelEndsARealWaitPromptly) {
  struct Case {
    const char* name;
    Wait wait;
  };
  std::vector<Case> cases = {
      {"permit", [](TransferLimits& limits, const CancelFlag& cancel) -> Status {
         Semaphore& hashes = limits.gates().hash_permits();
         CancelFlag keep;
         Result<Semaphore::Permit> a = acquire_permit(hashes, keep);
         Result<Semaphore::Permit> b = acquire_permit(hashes, keep);
         if (!a || !b) return CoreError::other("both free permits should be had at once");
         Result<Semaphore::Permit> third = acquire_permit(hashes, cancel);
         if (!third) return std::move(third).error();
         return ok_status();
       }}};
  for (const ClockWait& wait : clock_waits()) cases.push_back({wait.name, wait.wait});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<RecordingClock>(system_clock());
    TransferLimits limits(kWaitSettings, clock);
    CancelFlag cancel;
    std::optional<Status> got;
    std::jthread waiter([&] { got = c.wait(limits, cancel); });
    // Cancel only once the wait sleeps, or queues for the semaphore.
    EXPECT_TRUE(testing::wait_until(
        [&] { return !clock->sleeps().empty() || limits.gates().hash_permits().queued() > 0; }, 30s,
        "the wait to begin", 1ms));

    const auto cancelled_at = std::chrono::steady_clock::now();
    cancel.cancel();
    waiter.join();
    // Left alone, the shortest of these waits lasts 30 s; the bound leaves a loaded
    // machine room over the 100 ms polls.
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 10s);
    ASSERT_TRUE(got.has_value());
    ASSERT_FALSE(got->ok());
    EXPECT_EQ(got->error().kind(), CoreError::Kind::Cancelled);
  }
}

constexpr std::uint64_t kSteadyRate = 1'000'000;

// Sends 64 KiB chunks through `limiter` for two seconds of `clock`'s time; answers the
// bytes let through per second.
double rate_over_two_seconds(DirectionLimiter& limiter, const Clock& clock) {
  constexpr std::uint64_t kChunk = 64 * 1024;
  CancelFlag cancel;
  std::uint64_t sent = 0;
  const MonoTime start = clock.now();
  std::chrono::duration<double> elapsed{};
  while (elapsed < 2s) {
    if (!throttle_bandwidth(limiter, kChunk, cancel).ok()) {
      ADD_FAILURE() << "throttle failed";
      return 0;
    }
    sent += kChunk;
    elapsed = clock.now() - start;
  }
  return static_cast<double>(sent) / elapsed.count();
}

// Chunks larger than each poll's refill: what is let through keeps to the limit.
TEST(ThrottleBandwidthTest, HoldsTheRateOverManyChunks) {
  VirtualTime time;
  DirectionLimiter limiter(time.clock, 1, kSteadyRate);
  EXPECT_NEAR(rate_over_two_seconds(limiter, *time.clock), static_cast<double>(kSteadyRate),
              0.01 * kSteadyRate);
}

// Real time: the real sleeps keep the sender to the limit. A loaded machine can only
// slow it down, so only the upper side is checked here.
TEST(ThrottleBandwidthTest, NeverExceedsTheRateInRealTime) {
  DirectionLimiter limiter(system_clock(), 1, kSteadyRate);
  EXPECT_LE(rate_over_two_seconds(limiter, *system_clock()), 1.05 * kSteadyRate);
}

}  // namespace
}  // namespace pelmar::core
