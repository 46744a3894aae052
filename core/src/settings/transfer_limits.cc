#include "settings/transfer_limits.h"

#include <algorithm>
#include <chrono>
#include <functional>

namespace pelmar::core {
namespace {

using namespace std::chrono_literals;

constexpr Duration kSlotPoll = 50ms;
constexpr Duration kPermitPoll = 100ms;
constexpr Duration kBandwidthPoll = 10ms;
constexpr Duration kBackoffPoll = 100ms;

// now + delay without running past the end of the clock (a service may announce an
// absurd delay).
MonoTime saturating_add(MonoTime now, Duration delay) {
  if (delay > MonoTime::max() - now) return MonoTime::max();
  return now + delay;
}

}  // namespace

// One chunk waiting for bandwidth: a node of its limiter's queue, kept on the waiting
// caller's stack and touched only under the limiter's mutex.
struct BandwidthWaiter {
  std::uint64_t want = 0;
  std::uint64_t turn = 0;     // its turn's bytes, fixed once it is first at the head
  double paid = 0.0;          // paid towards the turn
  std::uint64_t granted = 0;  // the turn's bytes, once it is complete and dequeued
  BandwidthWaiter* next = nullptr;
};

TransferSlot& TransferSlot::operator=(TransferSlot&& other) noexcept {
  if (this != &other) {
    release();
    limiter_ = std::move(other.limiter_);
  }
  return *this;
}

void TransferSlot::release() {
  if (!limiter_) return;
  {
    std::lock_guard lock(limiter_->mu_);
    --limiter_->active_;
    // One slot freed, one waiter to wake; a waiter that finds the flag set passes it on.
    limiter_->slot_freed_.notify_one();
  }
  limiter_.reset();
}

DirectionLimiter::DirectionLimiter(std::shared_ptr<Clock> clock, std::uint64_t max_concurrent,
                                   std::optional<std::uint64_t> bandwidth)
    : clock_(std::move(clock)),
      bandwidth_(bandwidth),
      last_refill_(clock_->now()),
      max_concurrent_(max_concurrent) {}

TransferGates::TransferGates(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

TransferLimits::TransferLimits(const TransferSettings& settings, std::shared_ptr<Clock> clock)
    : clock_(std::move(clock)),
      settings_(normalize_transfer_settings(settings)),
      download_(std::make_shared<DirectionLimiter>(clock_, settings_.max_concurrent_downloads,
                                                   settings_.download_bandwidth_limit_bps)),
      upload_(std::make_shared<DirectionLimiter>(clock_, settings_.max_concurrent_uploads,
                                                 settings_.upload_bandwidth_limit_bps)),
      gates_(clock_) {}

TransferSettings current_transfer_settings(const TransferLimits& limits) {
  std::lock_guard lock(limits.settings_mu_);
  return limits.settings_;
}

Result<TransferSettings> save_and_apply_transfer_settings(TransferLimits& limits,
                                                          const std::filesystem::path& config_dir,
                                                          const TransferSettings& requested) {
  const TransferSettings settings = normalize_transfer_settings(requested);
  PELMAR_CHECK(save_transfer_settings(config_dir, settings));
  std::lock_guard lock(limits.settings_mu_);
  apply_direction_limits(*limits.download_, settings.max_concurrent_downloads,
                         settings.download_bandwidth_limit_bps);
  apply_direction_limits(*limits.upload_, settings.max_concurrent_uploads,
                         settings.upload_bandwidth_limit_bps);
  limits.settings_ = settings;
  return settings;
}

void apply_direction_limits(DirectionLimiter& limiter, std::uint64_t max_concurrent,
                            std::optional<std::uint64_t> bandwidth) {
  std::lock_guard lock(limiter.mu_);
  limiter.max_concurrent_ = max_concurrent;
  // Optional inequality is exactly "changed": presence differs, or both values do.
  if (limiter.bandwidth_ != bandwidth) {
    limiter.bandwidth_ = bandwidth;
    limiter.tokens_ = 0.0;
    limiter.last_refill_ = limiter.clock_->now();
    // Waiters start their turns again at the new rate, so the change holds at once and
    // nobody carries a turn sized for the old one.
    for (BandwidthWaiter* at = limiter.queue_head_; at != nullptr; at = at->next) {
      at->turn = 0;
      at->paid = 0.0;
    }
  }
  // A raised limit may admit several waiters at once.
  limiter.slot_freed_.notify_all();
}

Result<TransferSlot> acquire_transfer_slot(const std::shared_ptr<DirectionLimiter>& limiter,
                                           const CancelFlag& cancel) {
  std::unique_lock lock(limiter->mu_);
  const std::function<bool()> has_room = [&limiter] {
    return limiter->active_ < limiter->max_concurrent_;
  };
  for (;;) {
    if (cancel.is_cancelled()) {
      // This caller may be the waiter a freed slot woke: hand the wake-up on.
      if (has_room()) limiter->slot_freed_.notify_one();
      return CoreError::cancelled();
    }
    if (has_room()) break;
    limiter->clock_->wait_for(limiter->slot_freed_, lock, kSlotPoll, has_room);
  }
  ++limiter->active_;
  lock.unlock();
  // The slot is built outside the lock: its destructor takes that lock.
  return TransferSlot(limiter);
}

Result<Semaphore::Permit> acquire_permit(Semaphore& semaphore, const CancelFlag& cancel) {
  return semaphore.acquire(cancel, kPermitPoll);
}

std::uint64_t DirectionLimiter::turn_bytes(std::uint64_t want) const {
  // A tenth of a second's worth shared among everyone waiting: a full round of the
  // queue then takes about a tenth of a second, however many streams there are.
  const double waiting = static_cast<double>(std::max<std::uint64_t>(queued_, 1));
  const double share = std::max(static_cast<double>(*bandwidth_) / 10.0 / waiting, 1.0);
  return std::min(want, static_cast<std::uint64_t>(share));
}

void DirectionLimiter::refill_and_serve(MonoTime now) {
  const double rate = static_cast<double>(*bandwidth_);
  const double elapsed =
      std::max(std::chrono::duration<double>(now - last_refill_).count(), 0.0);
  const double capacity = std::max(rate / 10.0, 1.0);
  tokens_ = std::min(tokens_ + elapsed * rate, capacity);
  last_refill_ = now;
  while (queue_head_ != nullptr) {
    BandwidthWaiter& head = *queue_head_;
    if (head.turn == 0) head.turn = turn_bytes(head.want);
    const double owed = static_cast<double>(head.turn) - head.paid;
    if (tokens_ < owed) {
      head.paid += tokens_;
      tokens_ = 0.0;
      return;
    }
    tokens_ -= owed;
    head.granted = head.turn;
    queue_head_ = head.next;
    if (queue_head_ == nullptr) queue_tail_ = nullptr;
    --queued_;
  }
}

void DirectionLimiter::enqueue(BandwidthWaiter& waiter) {
  if (queue_tail_ == nullptr) {
    queue_head_ = &waiter;
  } else {
    queue_tail_->next = &waiter;
  }
  queue_tail_ = &waiter;
  ++queued_;
}

void DirectionLimiter::leave_queue(BandwidthWaiter& waiter) {
  BandwidthWaiter* before = nullptr;
  for (BandwidthWaiter* at = queue_head_; at != nullptr; before = at, at = at->next) {
    if (at != &waiter) continue;
    (before == nullptr ? queue_head_ : before->next) = waiter.next;
    if (queue_tail_ == &waiter) queue_tail_ = before;
    --queued_;
    return;
  }
}

bool bandwidth_limited(DirectionLimiter& limiter) {
  std::lock_guard lock(limiter.mu_);
  return limiter.bandwidth_.has_value();
}

Result<std::uint64_t> take_bandwidth(DirectionLimiter& limiter, std::uint64_t want,
                                     const CancelFlag& cancel,
                                     std::atomic<std::uint64_t>* wait_counter) {
  if (want == 0) return std::uint64_t{0};
  BandwidthWaiter waiter{.want = want};
  bool queued = false;
  for (;;) {
    const bool cancelled = cancel.is_cancelled();
    {
      std::lock_guard lock(limiter.mu_);
      // Served by another caller's poll while this one slept.
      if (waiter.granted != 0 && !cancelled) return waiter.granted;
      if (cancelled || !limiter.bandwidth_) {
        // A turn paid and not taken is dropped, at most a tenth of a second's worth.
        if (queued && waiter.granted == 0) limiter.leave_queue(waiter);
        if (cancelled) return CoreError::cancelled();
        return want;
      }
      if (!queued) {
        limiter.enqueue(waiter);
        queued = true;
      }
      limiter.refill_and_serve(limiter.clock_->now());
      if (waiter.granted != 0) return waiter.granted;
    }
    if (wait_counter != nullptr) wait_counter->fetch_add(1, std::memory_order_relaxed);
    limiter.clock_->sleep_for(kBandwidthPoll);
  }
}

Status throttle_bandwidth(DirectionLimiter& limiter, std::uint64_t bytes, const CancelFlag& cancel,
                          std::atomic<std::uint64_t>* wait_counter) {
  while (bytes > 0) bytes -= PELMAR_TRY(take_bandwidth(limiter, bytes, cancel, wait_counter));
  return ok_status();
}

void extend_backoff(TransferGates& gates, Duration delay) {
  const MonoTime deadline = saturating_add(gates.clock_->now(), delay);
  std::lock_guard lock(gates.backoff_mu_);
  if (!gates.backoff_until_ || deadline > *gates.backoff_until_) gates.backoff_until_ = deadline;
}

Status wait_for_backoff(TransferGates& gates, const CancelFlag& cancel) {
  for (;;) {
    Duration remaining = Duration::zero();
    {
      std::lock_guard lock(gates.backoff_mu_);
      if (gates.backoff_until_) remaining = *gates.backoff_until_ - gates.clock_->now();
    }
    if (remaining <= Duration::zero()) return ok_status();
    gates.clock_->sleep_for(std::min(remaining, kBackoffPoll));
    if (cancel.is_cancelled()) return CoreError::cancelled();
  }
}

}  // namespace pelmar::core
