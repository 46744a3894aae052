// How one direction's bandwidth is shared among streams that take it at once: each
// stream's share, the longest a stream goes without bytes, and a limit changed while
// they wait. The streams run on threads in virtual time that moves in lockstep with
// their polls, so the outcome does not depend on how the machine schedules them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "settings/transfer_limits.h"

namespace pelmar::core {
namespace {

using namespace std::chrono_literals;

// Virtual time that moves only once every taking part thread is asleep, by one sleep's
// length: N streams that poll every 10 ms each see 10 ms pass per round of polls,
// however the machine runs the threads. A thread that is done leaves the round.
class LockstepClock final : public Clock {
 public:
  explicit LockstepClock(std::ptrdiff_t threads) : round_(threads, Advance{this}) {}

  MonoTime now() const override { return manual_.now(); }
  WallTime wall_now() const override { return manual_.wall_now(); }
  void sleep_for(Duration d) const override {
    step_.store(d);
    round_.arrive_and_wait();
  }
  bool wait_for(std::condition_variable&, std::unique_lock<std::mutex>&, Duration,
                const std::function<bool()>& ready) const override {
    return ready();  // the bandwidth waits never wait on a condition
  }

  void leave() const { round_.arrive_and_drop(); }
  Duration since_start() const { return manual_.now() - start_; }

 private:
  struct Advance {
    const LockstepClock* clock;
    void operator()() noexcept { clock->manual_.advance(clock->step_.load()); }
  };

  mutable ManualClock manual_;  // advanced by the rounds of sleeps, which are const
  const MonoTime start_ = manual_.now();
  mutable std::atomic<Duration> step_{Duration::zero()};
  mutable std::barrier<Advance> round_;
};

// What one stream was given: the time of each turn (from the start) and the bytes.
struct Turn {
  Duration at;
  std::uint64_t bytes;
};

// A stream that asks for far more than a turn, from `from` until `until`, and records
// its turns. It takes part in the lockstep rounds from the start, sleeping until `from`.
void stream(const LockstepClock& clock, DirectionLimiter& limiter, Duration from, Duration until,
            std::vector<Turn>& turns) {
  CancelFlag cancel;
  while (clock.since_start() < from) clock.sleep_for(10ms);
  while (clock.since_start() < until) {
    const Result<std::uint64_t> got = take_bandwidth(limiter, 1u << 20, cancel);
    if (!got.ok()) {
      ADD_FAILURE() << got.error().debug();
      break;
    }
    turns.push_back({clock.since_start(), *got});
  }
  clock.leave();
}

std::uint64_t bytes_within(const std::vector<Turn>& turns, Duration from, Duration until) {
  std::uint64_t bytes = 0;
  for (const Turn& turn : turns) {
    if (turn.at > from && turn.at <= until) bytes += turn.bytes;
  }
  return bytes;
}

// The longest a stream went without a turn between `from` and its last turn.
Duration longest_silence(const std::vector<Turn>& turns, Duration from) {
  Duration longest = Duration::zero();
  Duration last = from;
  for (const Turn& turn : turns) {
    if (turn.at < from) continue;
    longest = std::max(longest, turn.at - last);
    last = turn.at;
  }
  return longest;
}

// Storage servers drop a connection that carries nothing for a few seconds; a stream
// with bytes to send must hear from the limiter well within that.
constexpr Duration kSilenceBound = 1s;

struct SharingCase {
  const char* name;
  std::uint64_t rate;
  std::vector<Duration> starts;  // one stream each
};

TEST(BandwidthSharingTest, WaitingStreamsShareTheRateEvenly) {
  const SharingCase cases[] = {
      {"three uploads at 5 MiB/s", 5u << 20, {0s, 0s, 0s}},
      {"three uploads at 64 KiB/s", 64u << 10, {0s, 0s, 0s}},
      {"seventy-two part streams at 64 KiB/s", 64u << 10, std::vector<Duration>(72, 0s)},
      {"a late stream is not starved by the earlier ones", 1u << 20, {0s, 0s, 1s}},
  };
  constexpr Duration kEnd = 4s;
  for (const SharingCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto streams = static_cast<std::ptrdiff_t>(c.starts.size());
    auto clock = std::make_shared<LockstepClock>(streams);
    DirectionLimiter limiter(clock, 3, c.rate);
    std::vector<std::vector<Turn>> turns(c.starts.size());
    {
      std::vector<std::jthread> threads;
      for (std::size_t i = 0; i < c.starts.size(); ++i) {
        threads.emplace_back([&, i] { stream(*clock, limiter, c.starts[i], kEnd, turns[i]); });
      }
    }
    // Once the last stream has joined, each gets a fair part of the rate.
    const Duration all_in = *std::max_element(c.starts.begin(), c.starts.end()) + 500ms;
    const double seconds = std::chrono::duration<double>(kEnd - all_in).count();
    const double fair = static_cast<double>(c.rate) * seconds / static_cast<double>(streams);
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < turns.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_NEAR(static_cast<double>(bytes_within(turns[i], all_in, kEnd)), fair, 0.1 * fair);
      EXPECT_LE(longest_silence(turns[i], c.starts[i]), kSilenceBound);
      total += bytes_within(turns[i], Duration::zero(), kEnd);
    }
    // Sharing never lets more through than the rate (plus the bucket's tenth).
    EXPECT_LE(static_cast<double>(total), static_cast<double>(c.rate) * 4.1 + 1.0);
  }
}

// A limit lowered, then raised, while three streams wait: each change holds within a
// round or two of the queue, and the streams keep sharing evenly.
TEST(BandwidthSharingTest, ALimitChangedMidWaitTakesEffectAndStaysFair) {
  constexpr std::uint64_t kFast = 4u << 20;
  constexpr std::uint64_t kSlow = 64u << 10;
  // Each phase lasts long enough for a few dozen turns per stream.
  constexpr Duration kLowered = 3s;
  constexpr Duration kRaised = 5500ms;
  constexpr Duration kEnd = 8500ms;
  // Three streams and the one that changes the limit.
  auto clock = std::make_shared<LockstepClock>(4);
  DirectionLimiter limiter(clock, 3, kFast);
  std::vector<std::vector<Turn>> turns(3);
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < turns.size(); ++i) {
      threads.emplace_back([&, i] { stream(*clock, limiter, 0s, kEnd, turns[i]); });
    }
    threads.emplace_back([&] {
      while (clock->since_start() < kLowered) clock->sleep_for(10ms);
      apply_direction_limits(limiter, 3, kSlow);
      while (clock->since_start() < kRaised) clock->sleep_for(10ms);
      apply_direction_limits(limiter, 3, kFast);
      clock->leave();
    });
  }
  struct Window {
    const char* name;
    Duration from;
    Duration until;
    std::uint64_t rate;
  };
  // Each window leaves out the first half second after a change: the turns granted just
  // before it still complete.
  const Window windows[] = {
      {"before the change", 500ms, kLowered, kFast},
      {"lowered", kLowered + 500ms, kRaised, kSlow},
      {"raised again", kRaised + 500ms, kEnd, kFast},
  };
  for (const Window& w : windows) {
    SCOPED_TRACE(w.name);
    const double fair = static_cast<double>(w.rate) *
                        std::chrono::duration<double>(w.until - w.from).count() / 3.0;
    for (std::size_t i = 0; i < turns.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_NEAR(static_cast<double>(bytes_within(turns[i], w.from, w.until)), fair, 0.1 * fair);
    }
  }
  for (const auto& stream_turns : turns) {
    EXPECT_LE(longest_silence(stream_turns, 0s), kSilenceBound);
  }
}

// A stream cancelled while it waits leaves the queue, and the others then share the
// whole rate.
TEST(BandwidthSharingTest, ACancelledWaiterLeavesTheQueueToTheOthers) {
  constexpr std::uint64_t kRate = 1u << 20;
  constexpr Duration kCancelled = 1s;
  constexpr Duration kEnd = 3s;
  // Two streams, the one that is cancelled, and the one that cancels it.
  auto clock = std::make_shared<LockstepClock>(4);
  DirectionLimiter limiter(clock, 3, kRate);
  std::vector<std::vector<Turn>> turns(2);
  CancelFlag cancel;
  std::optional<Status> cancelled;
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < turns.size(); ++i) {
      threads.emplace_back([&, i] { stream(*clock, limiter, 0s, kEnd, turns[i]); });
    }
    threads.emplace_back([&] {
      // More than the run lets through: it only ends by the cancel.
      cancelled = throttle_bandwidth(limiter, 1u << 30, cancel);
      clock->leave();
    });
    threads.emplace_back([&] {
      while (clock->since_start() < kCancelled) clock->sleep_for(10ms);
      cancel.cancel();
      clock->leave();
    });
  }
  ASSERT_TRUE(cancelled.has_value());
  ASSERT_FALSE(cancelled->ok());
  EXPECT_EQ(cancelled->error().kind(), CoreError::Kind::Cancelled);
  const Duration from = kCancelled + 500ms;
  const double half = static_cast<double>(kRate) *
                      std::chrono::duration<double>(kEnd - from).count() / 2.0;
  for (std::size_t i = 0; i < turns.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(static_cast<double>(bytes_within(turns[i], from, kEnd)), half, 0.1 * half);
    EXPECT_LE(longest_silence(turns[i], 0s), kSilenceBound);
  }
}

}  // namespace
}  // namespace pelmar::core
