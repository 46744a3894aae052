#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "base/clock.h"
#include "base/result.h"
#include "base/semaphore.h"
#include "base/cancel_flag.h"
#include "settings/transfer_settings.h"

// The shared runtime limits every transfer consults: per direction an admission count
// and a token-bucket bandwidth, four fixed semaphores over particular upload steps, and
// the upload back-off deadline the service can impose. All waits test the task's
// CancelFlag at least once a short period through the injected Clock (the semaphores
// in real time), so a cancel ends them within one period. Every lock here is short and
// never held across a sleep.

namespace pelmar::core {

class DirectionLimiter;
struct BandwidthWaiter;

// One admitted file transfer of a direction. Destroying it gives the admission back.
class TransferSlot {
 public:
  TransferSlot(TransferSlot&& other) noexcept = default;
  TransferSlot& operator=(TransferSlot&& other) noexcept;
  TransferSlot(const TransferSlot&) = delete;
  TransferSlot& operator=(const TransferSlot&) = delete;
  ~TransferSlot() { release(); }

 private:
  friend Result<TransferSlot> acquire_transfer_slot(
      const std::shared_ptr<DirectionLimiter>& limiter, const CancelFlag& cancel);
  explicit TransferSlot(std::shared_ptr<DirectionLimiter> limiter) : limiter_(std::move(limiter)) {}
  void release();

  std::shared_ptr<DirectionLimiter> limiter_;  // null once moved from
};

// Admission and bandwidth of one direction (downloads or uploads). Shared: slots keep
// it alive. Starts with nothing admitted and an empty bucket.
class DirectionLimiter {
 public:
  DirectionLimiter(std::shared_ptr<Clock> clock, std::uint64_t max_concurrent,
                   std::optional<std::uint64_t> bandwidth);
  DirectionLimiter(const DirectionLimiter&) = delete;
  DirectionLimiter& operator=(const DirectionLimiter&) = delete;

 private:
  friend class TransferSlot;
  friend void apply_direction_limits(DirectionLimiter& limiter, std::uint64_t max_concurrent,
                                     std::optional<std::uint64_t> bandwidth);
  friend Result<TransferSlot> acquire_transfer_slot(
      const std::shared_ptr<DirectionLimiter>& limiter, const CancelFlag& cancel);
  friend Result<std::uint64_t> take_bandwidth(DirectionLimiter& limiter, std::uint64_t want,
                                              const CancelFlag& cancel,
                                              std::atomic<std::uint64_t>* wait_counter);
  friend bool bandwidth_limited(DirectionLimiter& limiter);

  // Under mu_, with a bandwidth in force: adds what accrued since last_refill_ and pays
  // it to the queue in order, each waiter its whole turn before the next.
  void refill_and_serve(MonoTime now);
  // The bytes of a turn for a waiter that wants `want`, fixed when it reaches the head.
  std::uint64_t turn_bytes(std::uint64_t want) const;
  void enqueue(BandwidthWaiter& waiter);
  // Takes a waiter out of the queue (cancelled, or the limit lifted).
  void leave_queue(BandwidthWaiter& waiter);

  const std::shared_ptr<Clock> clock_;
  std::mutex mu_;                           // over every field below
  std::optional<std::uint64_t> bandwidth_;  // bytes per second; absent is unlimited
  MonoTime last_refill_;
  std::uint64_t active_ = 0;  // live TransferSlots
  std::uint64_t max_concurrent_;
  // Wakes slot waiters when a slot is given back or the limit changes; notified under
  // mu_.
  std::condition_variable slot_freed_;
  double tokens_ = 0.0;  // the bucket's balance in bytes
  // Chunks waiting for bandwidth, in arrival order; the nodes live on the waiters'
  // stacks.
  BandwidthWaiter* queue_head_ = nullptr;
  BandwidthWaiter* queue_tail_ = nullptr;
  std::uint64_t queued_ = 0;
};

inline constexpr std::size_t kUploadFilePermits = 3;
inline constexpr std::size_t kHashPermits = 2;
inline constexpr std::size_t kPutPermits = 24;
inline constexpr std::size_t kCompletePermits = 12;

// The fixed upload gates, whatever the user's settings: files inside the per-file
// step, CRC-32 computations of sources, storage PUTs in flight, and files in their
// completion step; plus the shared back-off deadline, which only ever moves later.
class TransferGates {
 public:
  explicit TransferGates(std::shared_ptr<Clock> clock);
  TransferGates(const TransferGates&) = delete;
  TransferGates& operator=(const TransferGates&) = delete;

  Semaphore& upload_file_permits() { return upload_file_permits_; }
  Semaphore& hash_permits() { return hash_permits_; }
  Semaphore& put_permits() { return put_permits_; }
  Semaphore& complete_permits() { return complete_permits_; }

 private:
  friend void extend_backoff(TransferGates& gates, Duration delay);
  friend Status wait_for_backoff(TransferGates& gates, const CancelFlag& cancel);

  const std::shared_ptr<Clock> clock_;
  Semaphore upload_file_permits_{kUploadFilePermits};
  Semaphore hash_permits_{kHashPermits};
  Semaphore put_permits_{kPutPermits};
  Semaphore complete_permits_{kCompletePermits};
  std::mutex backoff_mu_;
  std::optional<MonoTime> backoff_until_;  // absent: no back-off yet
};

// One per service client, shared by every transfer for the program's life. The
// settings given are normalised first; current_transfer_settings() answers what is in
// force.
class TransferLimits {
 public:
  TransferLimits(const TransferSettings& settings, std::shared_ptr<Clock> clock);
  TransferLimits(const TransferLimits&) = delete;
  TransferLimits& operator=(const TransferLimits&) = delete;

  const std::shared_ptr<Clock>& clock() const { return clock_; }
  const std::shared_ptr<DirectionLimiter>& download() const { return download_; }
  const std::shared_ptr<DirectionLimiter>& upload() const { return upload_; }
  TransferGates& gates() { return gates_; }

 private:
  friend TransferSettings current_transfer_settings(const TransferLimits& limits);
  friend Result<TransferSettings> save_and_apply_transfer_settings(
      TransferLimits& limits, const std::filesystem::path& config_dir,
      const TransferSettings& requested);

  const std::shared_ptr<Clock> clock_;
  mutable std::mutex settings_mu_;
  TransferSettings settings_;  // normalised, in force; under settings_mu_
  const std::shared_ptr<DirectionLimiter> download_;
  const std::shared_ptr<DirectionLimiter> upload_;
  TransferGates gates_;
};

// A copy of the settings in force.
TransferSettings current_transfer_settings(const TransferLimits& limits);

// Saves new settings and puts them in force: normalises `requested`, writes the file
// form to "transfer-settings.json" in `config_dir` and, only once it is written,
// applies the download values, then the upload values, and replaces the
// settings in force, all under the settings mutex. Answers the normalised settings.
// A failed save leaves everything running as it was; its Io text() is the finished
// answer, "failed to write {path}: {reason}".
// The caller serialises whole saves (so the last file written is also the last
// setting applied); running transfers never wait on that.
Result<TransferSettings> save_and_apply_transfer_settings(TransferLimits& limits,
                                                          const std::filesystem::path& config_dir,
                                                          const TransferSettings& requested);

// Sets the admission limit (slots already held stay; new requests wait until fewer are
// active than the new limit, and waiters look again at once) and, only when the
// bandwidth really changes (unlimited to limited or back, or another value), restarts
// the bucket empty from now; chunks waiting for bandwidth start their turns again at
// the new rate. The same bandwidth again keeps the bucket's balance.
void apply_direction_limits(DirectionLimiter& limiter, std::uint64_t max_concurrent,
                            std::optional<std::uint64_t> bandwidth);

// Admits one transfer when fewer than the limit are active, otherwise waits, trying
// again as soon as a slot is given back or the limit changes, and testing the flag at
// least every 50 ms. There is no queue: whichever caller looks first after a slot frees
// takes it. Cancelled is the only failure.
Result<TransferSlot> acquire_transfer_slot(const std::shared_ptr<DirectionLimiter>& limiter,
                                           const CancelFlag& cancel);

// One permit of a gate's semaphore, keeping its place in the fair queue while the flag
// is tested every 100 ms. Cancelled is the only failure.
Result<Semaphore::Permit> acquire_permit(Semaphore& semaphore, const CancelFlag& cancel);

// Waits for this caller's turn at the direction's bandwidth and answers how many bytes
// it may pass now: all of `want` when the direction is unlimited, otherwise between 1
// and `want`, at most a tenth of a second's worth of the bandwidth divided among the
// callers waiting then. Callers are served in arrival order, so N streams that keep
// asking each get about 1/N of the rate and none waits longer than about a tenth of a
// second per stream ahead of it. The bucket refills at the bandwidth and holds at most a
// tenth of a second's worth (never less than one byte) while nobody waits, so an idle
// direction cannot burst. Each 10 ms sleep adds one to `*wait_counter` when given; a
// changed bandwidth is seen at the next poll. Unlimited costs one flag test and one
// lock; zero bytes return at once. On the path of every chunk: no allocation.
Result<std::uint64_t> take_bandwidth(DirectionLimiter& limiter, std::uint64_t want,
                                     const CancelFlag& cancel,
                                     std::atomic<std::uint64_t>* wait_counter = nullptr);

// Whether a bandwidth limit is in force now (it may change at any moment).
bool bandwidth_limited(DirectionLimiter& limiter);

// Holds a chunk of `bytes` back until the direction's bandwidth has paid for all of it,
// one turn of take_bandwidth at a time, queueing again behind the others after each.
Status throttle_bandwidth(DirectionLimiter& limiter, std::uint64_t bytes, const CancelFlag& cancel,
                          std::atomic<std::uint64_t>* wait_counter = nullptr);

// Moves the shared back-off deadline to now + delay, unless it is already later.
void extend_backoff(TransferGates& gates, Duration delay);

// Returns once the back-off deadline has passed (at once when none was ever set),
// sleeping at most 100 ms at a time and honouring a deadline extended meanwhile. The
// flag is tested after each sleep.
Status wait_for_backoff(TransferGates& gates, const CancelFlag& cancel);

}  // namespace pelmar::core
