#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace pelmar::core {

using MonoTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

// The one source of time of the core: monotonic instants, wall-clock instants and
// sleeps. Code that measures or waits takes all three from the Clock it was given,
// never from std::chrono or std::this_thread directly, so a test can hand it a
// ManualClock and run an 18-minute token lifetime or a 30 s back-off instantly.
class Clock {
 public:
  virtual ~Clock() = default;

  virtual MonoTime now() const = 0;
  virtual WallTime wall_now() const = 0;
  // Blocks the calling thread for d; a zero or negative d returns at once.
  virtual void sleep_for(Duration d) const = 0;
  // Waits on `cv` with `lock` (held on entry and on return, released meanwhile) until
  // `ready` holds or d has passed, and answers `ready`. `ready` is tested under the
  // lock, first of all and after every wake-up; whoever changes what it reads does so
  // under the lock and then notifies `cv`.
  virtual bool wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Duration d,
                        const std::function<bool()>& ready) const = 0;
};

// The real clock (steady_clock, system_clock, this_thread::sleep_for). Stateless and
// shared: every call returns the same instance.
std::shared_ptr<Clock> system_clock();

// Virtual time for tests. Nothing moves by itself: advance() moves both readings, and
// sleep_for() advances by the slept duration at once and returns, so code that sleeps
// through its Clock runs without real waiting and deterministically. With a tick set,
// every reading also moves time by the tick once taken, so that code under test that
// times its own steps sees them take time: a step timed by two readings lasts one tick,
// plus one per reading taken in between (on any thread). Sleeps on several
// threads each advance the shared time (two concurrent 1 s sleeps move it by 2 s).
// A wait on a condition is not a sleep and moves time only by the ticks of its readings:
// it ends when its condition holds, or once other threads' sleeps or advance() have
// carried time to its deadline (both seen within a millisecond of real time at worst).
// Thread-safe.
class ManualClock final : public Clock {
 public:
  // The monotonic reading starts well above the clock's zero, so instants a test
  // computes a little before the start are still ordinary values.
  static constexpr Duration kMonoStart = std::chrono::hours(1);
  // 2024-01-01T00:00:00Z.
  static constexpr WallTime kWallStart = WallTime(std::chrono::seconds(1704067200));

  explicit ManualClock(WallTime wall_start = kWallStart);

  MonoTime now() const override;
  WallTime wall_now() const override;
  void sleep_for(Duration d) const override;
  bool wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Duration d,
                const std::function<bool()>& ready) const override;

  // Moves monotonic and wall time forward by d; a zero or negative d changes nothing
  // (monotonic time never goes back).
  void advance(Duration d);
  // Sets the wall reading alone, backwards too, as a user changing the system time.
  void set_wall(WallTime t);
  // Every later reading (now() and wall_now()) moves both readings by `tick` after it is
  // taken; zero, the default, stops that.
  void set_tick(Duration tick);

 private:
  void advance_locked(Duration d) const;

  // sleep_for is const on the interface, yet sleeping is what moves virtual time.
  mutable std::mutex mu_;
  mutable MonoTime mono_;
  mutable WallTime wall_;
  Duration tick_{};
};

}  // namespace pelmar::core
