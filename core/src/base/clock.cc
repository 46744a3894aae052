#include "base/clock.h"

#include <algorithm>
#include <thread>

namespace pelmar::core {
namespace {

class SystemClock final : public Clock {
 public:
  MonoTime now() const override { return std::chrono::steady_clock::now(); }
  WallTime wall_now() const override { return std::chrono::system_clock::now(); }
  void sleep_for(Duration d) const override {
    if (d > Duration::zero()) std::this_thread::sleep_for(d);
  }
  bool wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Duration d,
                const std::function<bool()>& ready) const override {
    return cv.wait_for(lock, std::max(d, Duration::zero()), ready);
  }
};

// How often a waiter on virtual time looks whether another thread moved it.
constexpr Duration kVirtualWaitSlice = std::chrono::milliseconds(1);

}  // namespace

std::shared_ptr<Clock> system_clock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

ManualClock::ManualClock(WallTime wall_start) : mono_(MonoTime(kMonoStart)), wall_(wall_start) {}

MonoTime ManualClock::now() const {
  std::lock_guard lock(mu_);
  const MonoTime reading = mono_;
  advance_locked(tick_);
  return reading;
}

WallTime ManualClock::wall_now() const {
  std::lock_guard lock(mu_);
  const WallTime reading = wall_;
  advance_locked(tick_);
  return reading;
}

void ManualClock::sleep_for(Duration d) const {
  {
    std::lock_guard lock(mu_);
    advance_locked(d);
  }
  // A polling loop sleeping on virtual time would otherwise spin without ever letting
  // the thread it waits for run.
  std::this_thread::yield();
}

bool ManualClock::wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                           Duration d, const std::function<bool()>& ready) const {
  const MonoTime deadline = now() + d;
  // The slices bound how long a move of virtual time goes unseen; the condition is
  // tested after each, so a notification that lands between two is not lost.
  while (!ready()) {
    if (now() >= deadline) return false;
    cv.wait_for(lock, kVirtualWaitSlice);
  }
  return true;
}

void ManualClock::advance(Duration d) {
  std::lock_guard lock(mu_);
  advance_locked(d);
}

void ManualClock::set_wall(WallTime t) {
  std::lock_guard lock(mu_);
  wall_ = t;
}

void ManualClock::set_tick(Duration tick) {
  std::lock_guard lock(mu_);
  tick_ = tick;
}

void ManualClock::advance_locked(Duration d) const {
  if (d <= Duration::zero()) return;
  mono_ += d;
  wall_ += std::chrono::duration_cast<WallTime::duration>(d);
}

}  // namespace pelmar::core
