/*
 * Hands out permits under one mutex, in a state that the semaphore and its permits share. A caller
 * that finds no free permit, or finds others queued, adds a waiter from its own stack and sleeps
 * on that waiter's condition variable. A release grants the permit to the front waiter directly
 * and leaves the free count as it is.
 */
#include "base/semaphore.h"

#include <algorithm>

namespace pelmar::core {

void Semaphore::State::release_locked() {
  if (queue.empty()) {
    ++available;
    return;
  }
  Waiter* next = queue.front();
  queue.pop_front();
  next->granted = true;
  // Under the lock: the waiter cannot leave acquire(), and so destroy its condition
  // variable, before it has reacquired the mutex.
  next->cv.notify_one();
}

Semaphore::Permit& Semaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    // The permit held so far goes back first; overwriting state_ alone would lose it for good.
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

Semaphore::Permit::~Permit() { release(); }

void Semaphore::Permit::release() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mu);
    state_->release_locked();
  }
  state_.reset();
}

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<State>(permits)) {}

Result<Semaphore::Permit> Semaphore::acquire(const CancelFlag& cancel, Duration poll) {
  if (cancel.is_cancelled()) return CoreError::cancelled();
  std::unique_lock lock(state_->mu);
  if (state_->queue.empty() && state_->available > 0) {
    --state_->available;
    return Permit(state_);
  }
  Waiter self;
  state_->queue.push_back(&self);
  for (;;) {
    // A timeout leaves self queued at its place and only leads to another test of the flag.
    self.cv.wait_for(lock, poll, [&] { return self.granted; });
    if (self.granted) {
      if (cancel.is_cancelled()) {
        // mu is already held, so the permit goes back through release_locked(); Permit::release()
        // would lock it again.
        state_->release_locked();
        return CoreError::cancelled();
      }
      return Permit(state_);
    }
    if (cancel.is_cancelled()) {
      auto& queue = state_->queue;
      // Not granted means still queued, so find() succeeds; the pointer must go before self leaves
      // the stack.
      queue.erase(std::find(queue.begin(), queue.end(), &self));
      return CoreError::cancelled();
    }
  }
}

std::optional<Semaphore::Permit> Semaphore::try_acquire() {
  std::lock_guard lock(state_->mu);
  if (!state_->queue.empty() || state_->available == 0) return std::nullopt;
  --state_->available;
  return Permit(state_);
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(state_->mu);
  return state_->available;
}

std::size_t Semaphore::queued() const {
  std::lock_guard lock(state_->mu);
  return state_->queue.size();
}

}  // namespace pelmar::core
