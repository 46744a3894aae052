/*
 * Counts the bytes and files of a transfer and turns the counts into rate-limited events. A change
 * made on a child climbs to the root first, and the root alone samples the sent bytes for the
 * speed and calls the sink. The names of files in flight are also kept at the root, where a
 * guard's destructor takes them out again. Two locks nest inside the delivery lock for short
 * reads, so code holding either of them must not publish.
 */
#include "progress/progress_tracker.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "base/uuid.h"

namespace pelmar::core {
namespace {

constexpr std::string_view kTransferring = "transferring";

// Toward zero, with negatives and NaN as 0 and anything too large as the largest value.
std::uint64_t saturating_u64(double value) {
  // Written as a negation so that NaN, for which every ordered comparison is false, also gives 0.
  // Both bounds are needed because converting a double outside the target's range is undefined.
  if (!(value > 0.0)) return 0;
  // 2^64, exactly representable; every double below it fits.
  constexpr double kTwoTo64 = 18446744073709551616.0;
  if (value >= kTwoTo64) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

}  // namespace

ProgressTracker::ProgressTracker(ConstructionKey, ProgressSink sink, std::string task_id,
                                 std::string kind, std::shared_ptr<TransferLimits> limits,
                                 std::shared_ptr<UploadDiagnostics> diagnostics,
                                 std::shared_ptr<Clock> clock,
                                 std::shared_ptr<ProgressTracker> parent, std::uint64_t total_bytes,
                                 std::uint32_t file_count)
    : task_id_(std::move(task_id)),
      limits_(std::move(limits)),
      sink_(std::move(sink)),
      kind_(std::move(kind)),
      diagnostics_(std::move(diagnostics)),
      parent_(std::move(parent)),
      clock_(std::move(clock)),
      total_bytes_(total_bytes),
      file_count_(file_count) {
  const MonoTime now = clock_->now();
  // This first sample lets publish() read the front and back of the queue without checking for an
  // empty one.
  samples_.push_back({now, 0});
  // Counts as a publish, so unforced calls in the first 150 ms are dropped.
  last_publish_ = now;
}

std::shared_ptr<ProgressTracker> ProgressTracker::create(ProgressSink sink, std::string task_id,
                                                         std::string kind,
                                                         std::uint64_t total_bytes,
                                                         std::uint32_t file_count,
                                                         std::shared_ptr<Clock> clock) {
  auto limits = std::make_shared<TransferLimits>(TransferSettings{}, clock);
  auto diagnostics = UploadDiagnostics::from_environment(clock);
  return std::make_shared<ProgressTracker>(
      ConstructionKey(), std::move(sink), std::move(task_id), std::move(kind), std::move(limits),
      std::move(diagnostics), std::move(clock), nullptr, total_bytes, file_count);
}

std::shared_ptr<ProgressTracker> ProgressTracker::create_under(
    std::shared_ptr<TransferLimits> limits, ProgressSink sink, std::string task_id,
    std::string kind, std::uint64_t total_bytes, std::uint32_t file_count) {
  // Taken before limits is moved into the new tracker below.
  std::shared_ptr<Clock> clock = limits->clock();
  auto diagnostics = UploadDiagnostics::from_environment(clock);
  return std::make_shared<ProgressTracker>(
      ConstructionKey(), std::move(sink), std::move(task_id), std::move(kind), std::move(limits),
      std::move(diagnostics), std::move(clock), nullptr, total_bytes, file_count);
}

std::shared_ptr<ProgressTracker> ProgressTracker::set_limits(
    std::shared_ptr<ProgressTracker> tracker, std::shared_ptr<TransferLimits> limits) {
  // Replacing the limits of a tracker that other threads may already read would be a
  // data race; only the sole owner may do it.
  if (tracker.use_count() != 1) {
    std::fputs("ProgressTracker::set_limits called on a shared tracker\n", stderr);
    std::abort();
  }
  tracker->limits_ = std::move(limits);
  return tracker;
}

std::shared_ptr<ProgressTracker> ProgressTracker::make_child(std::uint64_t total_bytes) {
  // The child shares ownership of its parent, so the chain that root() walks stays alive as long
  // as the child does.
  return std::make_shared<ProgressTracker>(ConstructionKey(), sink_, task_id_, kind_, limits_,
                                           diagnostics_, clock_, shared_from_this(), total_bytes,
                                           1);
}

ProgressTracker& ProgressTracker::root() {
  ProgressTracker* tracker = this;
  while (tracker->parent_) tracker = tracker->parent_.get();
  return *tracker;
}

void ProgressTracker::publish(std::string_view phase, bool force, PublishTexts texts) {
  // A child's counts have already been added to the root, so they show in the root's next event.
  if (parent_) return;
  // Unforced calls come with every chunk and only refresh the figures: one that finds an
  // event on its way (to a sink that may block) is dropped rather than wait behind it.
  std::unique_lock delivering(delivery_mu_, std::defer_lock);
  if (force) {
    // The lock is not recursive and is held until the sink returns, so a sink must not publish on
    // this tracker from within its call, nor begin a file or drop a guard there.
    delivering.lock();
  } else if (!delivering.try_lock()) {
    return;
  }
  double speed = 0.0;
  {
    std::lock_guard lock(publish_mu_);
    // A reading earlier than the last publish counts as no time passed.
    if (!force && clock_->now() - last_publish_ < kPublishInterval) return;
    const MonoTime now = clock_->now();
    last_publish_ = now;
    phase_ = phase;
    // Forced events in quick succession add no samples and reuse the last speed. It also keeps the
    // divisor below at 0.15 s or more, since the oldest sample is never newer than the previous
    // one.
    if (now - samples_.back().at >= kPublishInterval) {
      const std::uint64_t sent = sent_bytes();
      samples_.push_back({now, sent});
      // Keep the newest sample that is at least 3 s old as the window's start.
      while (samples_.size() > 2 && now - samples_[1].at >= kSpeedWindow) samples_.pop_front();
      const Sample& oldest = samples_.front();
      const std::uint64_t moved = sent >= oldest.sent_bytes ? sent - oldest.sent_bytes : 0;
      const double seconds = std::chrono::duration<double>(now - oldest.at).count();
      speed_ = static_cast<double>(moved) / seconds;
    }
    speed = speed_;
  }

  // Read once, so that the done count and the remaining time in one event agree even while other
  // threads add bytes.
  const std::uint64_t done = done_bytes();
  ProgressEvent event;
  event.task_id = task_id_;
  event.kind = kind_;
  event.phase = phase;
  event.done_bytes = done;
  event.total_bytes = total_bytes_;
  event.speed_bps = saturating_u64(speed);
  // There is no estimate below 1 byte per second or when nothing remains. 2500 bytes left at 1000
  // per second give 2.5, rounded up to 3 seconds.
  if (speed >= 1.0 && total_bytes_ > done) {
    event.eta_seconds = saturating_u64(std::ceil(static_cast<double>(total_bytes_ - done) / speed));
  }
  event.file_count = file_count_;
  event.files_done = files_done();
  event.current_file = current_file();
  event.link = std::move(texts.link);
  event.slug = std::move(texts.slug);
  event.dest_dir = std::move(texts.dest_dir);
  event.error = std::move(texts.error);
  (*sink_)(event);
}

void ProgressTracker::add_done(std::uint64_t n) {
  if (parent_) parent_->add_done(n);
  done_bytes_.fetch_add(n, std::memory_order_relaxed);
}

void ProgressTracker::add_sent(std::uint64_t n) {
  if (parent_) parent_->add_sent(n);
  sent_bytes_.fetch_add(n, std::memory_order_relaxed);
  done_bytes_.fetch_add(n, std::memory_order_relaxed);
}

void ProgressTracker::subtract_done(std::uint64_t n) {
  if (parent_) parent_->subtract_done(n);
  // A plain subtraction could wrap below zero. A failed exchange reloads current, so the amount is
  // clamped again to the newest value: taking 150 from 100 leaves 0.
  std::uint64_t current = done_bytes_.load(std::memory_order_relaxed);
  while (!done_bytes_.compare_exchange_weak(current, current - std::min(current, n),
                                            std::memory_order_relaxed)) {
  }
}

void ProgressTracker::add_file_done() {
  if (parent_) parent_->add_file_done();
  files_done_.fetch_add(1, std::memory_order_relaxed);
}

void ProgressTracker::credit_bytes(std::uint64_t n) {
  if (n == 0) return;
  add_done(n);
  publish(kTransferring, true);
}

void ProgressTracker::add_sent_bytes(std::uint64_t n) {
  add_sent(n);
  publish(kTransferring, false);
}

void ProgressTracker::revert_bytes(std::uint64_t n) { subtract_done(n); }

void ProgressTracker::reset_done_bytes(std::uint64_t n) {
  // Lowering a child from 500 to 200 takes 300 from its parent silently; raising it from 500 to
  // 700 credits the parent with 200, which forces an event if the parent is the root. The sent
  // counts stay as they are, so the jump does not distort the speed.
  const std::uint64_t previous = done_bytes_.exchange(n, std::memory_order_relaxed);
  if (!parent_ || previous == n) return;
  if (previous > n) {
    parent_->revert_bytes(previous - n);
  } else {
    parent_->credit_bytes(n - previous);
  }
}

void ProgressTracker::finish_file() {
  add_file_done();
  publish(kTransferring, true);
}

ActiveFileGuard ProgressTracker::begin_file(std::string file_name) {
  ProgressTracker& top = root();
  std::string id = new_uuid_v4();
  {
    // Released before publishing, because publish() takes the same mutex in current_file() and
    // would otherwise deadlock.
    std::lock_guard lock(top.in_flight_mu_);
    top.in_flight_.push_back({id, std::move(file_name)});
  }
  top.publish(kTransferring, true);
  return ActiveFileGuard(top.shared_from_this(), std::move(id));
}

void ProgressTracker::release_in_flight_registration(const std::string& id) {
  {
    std::lock_guard lock(in_flight_mu_);
    // Matched by id rather than name, since two files in flight may have the same name.
    std::erase_if(in_flight_, [&](const InFlightFile& file) { return file.id == id; });
  }
  // Runs from the guard's destructor, so dropping a guard can wait for the sink. The event already
  // names the next file in flight, or none.
  publish(kTransferring, true);
}

std::optional<std::string> ProgressTracker::current_file() const {
  std::lock_guard lock(in_flight_mu_);
  if (in_flight_.empty()) return std::nullopt;
  // The earliest registration still open: with a and b begun in that order, a is shown until its
  // guard goes, then b.
  return in_flight_.front().name;
}

std::string ProgressTracker::current_phase() const {
  std::lock_guard lock(publish_mu_);
  return phase_;
}

ActiveFileGuard::~ActiveFileGuard() {
  // A guard that was moved from has no root, so each registration is released once, by the guard
  // that holds it last.
  if (root_) root_->release_in_flight_registration(id_);
}

}  // namespace pelmar::core
