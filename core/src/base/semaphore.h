#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "base/clock.h"
#include "base/result.h"
#include "base/cancel_flag.h"

namespace pelmar::core {

// A fair counting semaphore: waiters are served strictly in the order they arrived,
// and a waiter keeps its place for the whole wait while it re-tests its cancel flag.
// A released permit goes straight to the waiter at the head of the queue, so a later
// caller can never take it first.
class Semaphore {
  struct State;

 public:
  // One unit of the semaphore, given back when the Permit is destroyed. It shares the
  // semaphore's state, so it may outlive the Semaphore object itself.
  class Permit {
   public:
    Permit(Permit&& other) noexcept = default;
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit();

   private:
    friend class Semaphore;
    explicit Permit(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void release();

    std::shared_ptr<State> state_;  // null once moved from
  };

  static constexpr Duration kDefaultPoll = std::chrono::milliseconds(100);

  explicit Semaphore(std::size_t permits);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Waits for a permit in arrival order. A flag already set ends with Cancelled at
  // once; a flag set while queued is seen within `poll` (real time) and the waiter
  // leaves the queue; a permit handed over to a waiter whose flag is set by then is
  // passed on at once, so it is never lost.
  Result<Permit> acquire(const CancelFlag& cancel, Duration poll = kDefaultPoll);

  // A permit when one is free and nobody is queued for it; never waits.
  std::optional<Permit> try_acquire();

  // Permits neither held nor handed over to a waiter.
  std::size_t available() const;
  // Callers waiting in acquire().
  std::size_t queued() const;

 private:
  struct Waiter {
    std::condition_variable cv;
    bool granted = false;
  };

  struct State {
    std::mutex mu;
    std::size_t available;
    std::deque<Waiter*> queue;  // arrival order; each Waiter lives on its waiter's stack

    explicit State(std::size_t permits) : available(permits) {}
    // Hands a returned permit to the head of the queue, or back to the pool.
    void release_locked();
  };

  std::shared_ptr<State> state_;
};

}  // namespace pelmar::core
