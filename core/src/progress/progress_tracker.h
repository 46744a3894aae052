#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "progress/progress_event.h"
#include "progress/upload_diagnostics.h"
#include "settings/transfer_limits.h"

namespace pelmar::core {

class ProgressTracker;

// The optional texts of one published event.
struct PublishTexts {
  std::optional<std::string> link{};
  std::optional<std::string> slug{};
  std::optional<std::string> dest_dir{};
  std::optional<std::string> error{};
};

// One file registered as in flight at the root tracker; it names the file in
// `currentFile` until it is destroyed, however the file's work ended. Move-only.
class ActiveFileGuard {
 public:
  ActiveFileGuard(ActiveFileGuard&& other) noexcept = default;
  ActiveFileGuard& operator=(ActiveFileGuard&&) = delete;
  ActiveFileGuard(const ActiveFileGuard&) = delete;
  ActiveFileGuard& operator=(const ActiveFileGuard&) = delete;
  ~ActiveFileGuard();

 private:
  friend class ProgressTracker;
  ActiveFileGuard(std::shared_ptr<ProgressTracker> root, std::string id)
      : root_(std::move(root)), id_(std::move(id)) {}

  std::shared_ptr<ProgressTracker> root_;  // null once moved from
  std::string id_;
};

// The counts of one transfer task and the one place that turns them into progress
// events: it limits the rate (one event per 150 ms unless forced), computes the speed
// over roughly the last 3 s and the remaining time, and picks the current file.
//
// A task has one root tracker; per-file children add their counts to every ancestor
// (ancestors first), so the root always holds the task's totals, and only the root
// publishes. Counters are atomics updated from any thread. Events reach the sink one at
// a time, each read and delivered under the delivery lock, so the sink gets them in the
// order of their figures and no count steps back; the publish lock (samples, speed,
// phase, last publish) and the in-flight mutex are taken briefly inside it, never
// together and never across the sink call.
class ProgressTracker : public std::enable_shared_from_this<ProgressTracker> {
 public:
  static constexpr Duration kPublishInterval = std::chrono::milliseconds(150);
  static constexpr Duration kSpeedWindow = std::chrono::seconds(3);

  // A root tracker with limits of its own built from the default settings, the
  // diagnostics state read from the environment, phase "preparing" and one speed
  // sample (now, 0). Emits nothing.
  static std::shared_ptr<ProgressTracker> create(ProgressSink sink, std::string task_id,
                                                 std::string kind, std::uint64_t total_bytes,
                                                 std::uint32_t file_count,
                                                 std::shared_ptr<Clock> clock = system_clock());

  // A root tracker under shared limits (a client's, say), on their clock; otherwise as
  // create().
  static std::shared_ptr<ProgressTracker> create_under(std::shared_ptr<TransferLimits> limits,
                                                       ProgressSink sink, std::string task_id,
                                                       std::string kind, std::uint64_t total_bytes,
                                                       std::uint32_t file_count);

  // Puts the given shared limits in force. A construction step: it takes the only handle
  // of the tracker; a tracker already shared (a copy held elsewhere, or a child made)
  // stops the process.
  static std::shared_ptr<ProgressTracker> set_limits(std::shared_ptr<ProgressTracker> tracker,
                                                     std::shared_ptr<TransferLimits> limits);

  // A per-file child of one file: its own counters over `total_bytes`, and the sink,
  // task id, kind, limits, diagnostics and clock of this tracker, its parent.
  std::shared_ptr<ProgressTracker> make_child(std::uint64_t total_bytes);

  // Only create() and make_child() can make the key, so every tracker is shared.
  class ConstructionKey {
    friend class ProgressTracker;
    ConstructionKey() = default;
  };
  ProgressTracker(ConstructionKey, ProgressSink sink, std::string task_id, std::string kind,
                  std::shared_ptr<TransferLimits> limits,
                  std::shared_ptr<UploadDiagnostics> diagnostics, std::shared_ptr<Clock> clock,
                  std::shared_ptr<ProgressTracker> parent, std::uint64_t total_bytes,
                  std::uint32_t file_count);
  ProgressTracker(const ProgressTracker&) = delete;
  ProgressTracker& operator=(const ProgressTracker&) = delete;

  // Emits one event unless less than 150 ms have passed since the last one and `force`
  // is false; a dropped call changes nothing. An unforced call is also dropped while
  // another event is on its way to the sink, rather than wait for it; a forced one waits
  // its turn. On a child it does nothing at all.
  void publish(std::string_view phase, bool force, PublishTexts texts = {});

  // Bytes already present from an earlier run: counted as done (not as sent), then a
  // forced "transferring". Zero does nothing.
  void credit_bytes(std::uint64_t n);
  // Bytes moved now: counted as sent and done, then an unforced "transferring" (also
  // for zero).
  void add_sent_bytes(std::uint64_t n);
  // Takes back the bytes of a failed attempt from the done count, stopping at 0. The
  // sent count, and so the speed, keep them. Emits nothing.
  void revert_bytes(std::uint64_t n);
  // Sets this tracker's done count to `n` and moves every ancestor by the same
  // difference (reverting or crediting), so a file can restart its count from a known
  // point.
  void reset_done_bytes(std::uint64_t n);
  // One more file finished, then a forced "transferring".
  void finish_file();

  // Registers `file_name` as in flight at the root and publishes a forced
  // "transferring" there.
  ActiveFileGuard begin_file(std::string file_name);

  // The phase of the last event emitted.
  std::string current_phase() const;

  std::uint64_t done_bytes() const { return done_bytes_.load(std::memory_order_relaxed); }
  std::uint64_t sent_bytes() const { return sent_bytes_.load(std::memory_order_relaxed); }
  std::uint32_t files_done() const { return files_done_.load(std::memory_order_relaxed); }
  std::uint64_t total_bytes() const { return total_bytes_; }
  const std::string& task_id() const { return task_id_; }
  const std::string& kind() const { return kind_; }
  const std::shared_ptr<TransferLimits>& limits() const { return limits_; }
  const std::shared_ptr<UploadDiagnostics>& diagnostics() const { return diagnostics_; }

 private:
  friend class ActiveFileGuard;

  struct Sample {
    MonoTime at;
    std::uint64_t sent_bytes;
  };
  struct InFlightFile {
    std::string id;
    std::string name;
  };

  ProgressTracker& root();
  void add_done(std::uint64_t n);
  void add_sent(std::uint64_t n);
  void subtract_done(std::uint64_t n);
  void add_file_done();
  void release_in_flight_registration(const std::string& id);
  std::optional<std::string> current_file() const;

  const std::string task_id_;
  std::shared_ptr<TransferLimits> limits_;  // replaced only by set_limits, before sharing
  const ProgressSink sink_;
  const std::string kind_;
  const std::shared_ptr<UploadDiagnostics> diagnostics_;
  const std::shared_ptr<ProgressTracker> parent_;  // set only on a per-file child
  const std::shared_ptr<Clock> clock_;
  const std::uint64_t total_bytes_;
  std::atomic<std::uint64_t> done_bytes_{0};
  std::atomic<std::uint64_t> sent_bytes_{0};  // only grows; the speed is computed from it

  mutable std::mutex in_flight_mu_;
  std::vector<InFlightFile> in_flight_;  // registration order; root only

  std::mutex delivery_mu_;         // from reading an event's figures to the sink's return
  mutable std::mutex publish_mu_;  // over the four fields below
  std::deque<Sample> samples_;     // oldest first, never empty
  double speed_ = 0.0;             // bytes per second at the last sample
  std::string phase_ = "preparing";
  MonoTime last_publish_;

  const std::uint32_t file_count_;
  std::atomic<std::uint32_t> files_done_{0};
};

}  // namespace pelmar::core
