#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace pelmar::core {

inline constexpr char kUploadDiagnosticsVariable[] = "PELMAR_UPLOAD_DIAGNOSTICS";

enum class UploadDiagnosticEvent { Start, End, Sample };

class StageGuard;

// The timing state of one upload task, shared by its root tracker, the per-file child
// trackers and every open StageGuard. When disabled it only answers enabled() == false:
// no lock is taken and no line is built, so the bookkeeping costs a flag test.
class UploadDiagnostics {
 public:
  UploadDiagnostics(bool enabled, std::shared_ptr<Clock> clock);
  UploadDiagnostics(const UploadDiagnostics&) = delete;
  UploadDiagnostics& operator=(const UploadDiagnostics&) = delete;

  // Enabled exactly when PELMAR_UPLOAD_DIAGNOSTICS is the one character "1".
  static std::shared_ptr<UploadDiagnostics> from_environment(std::shared_ptr<Clock> clock);

  bool enabled() const { return enabled_; }
  const std::shared_ptr<Clock>& clock() const { return clock_; }

  // Adds one read of an upload source to the totals the lines report. The reader times
  // its reads only when enabled() is true.
  void add_source_read(Duration took, std::uint64_t bytes);

 private:
  friend class StageGuard;
  friend StageGuard begin_upload_stage(const std::shared_ptr<UploadDiagnostics>& diagnostics,
                                       std::string stage, std::uint64_t bytes);
  friend void log_upload_diagnostic(const UploadDiagnostics& diagnostics,
                                    UploadDiagnosticEvent event, std::string_view stage,
                                    std::uint64_t bytes, std::optional<Duration> duration);

  void change_active(const std::string& stage, bool begun);

  const bool enabled_;
  const std::shared_ptr<Clock> clock_;
  const MonoTime start_;
  // Per stage name, how many have begun and not ended; entries stay once made, so a
  // finished stage keeps showing as 0.
  mutable std::mutex active_mu_;
  std::map<std::string, std::uint64_t> active_;
  std::atomic<std::uint64_t> source_read_nanos_{0};
  std::atomic<std::uint64_t> source_read_bytes_{0};
};

// One timed stage; destroying it ends the stage (an "end" line when enabled), however
// the stage's work ended. Move-only.
class StageGuard {
 public:
  StageGuard(StageGuard&& other) noexcept = default;
  StageGuard& operator=(StageGuard&&) = delete;
  StageGuard(const StageGuard&) = delete;
  StageGuard& operator=(const StageGuard&) = delete;
  ~StageGuard();

 private:
  friend StageGuard begin_upload_stage(const std::shared_ptr<UploadDiagnostics>& diagnostics,
                                       std::string stage, std::uint64_t bytes);
  StageGuard(std::string stage, std::uint64_t bytes, std::shared_ptr<UploadDiagnostics> diagnostics,
             MonoTime began)
      : stage_(std::move(stage)),
        bytes_(bytes),
        diagnostics_(std::move(diagnostics)),
        began_(began) {}

  std::string stage_;
  std::uint64_t bytes_;
  std::shared_ptr<UploadDiagnostics> diagnostics_;  // null once moved from
  MonoTime began_;
};

// Begins a stage: when enabled, counts it as active and writes its "start" line (whose
// `active` already counts it). The guard is returned either way.
StageGuard begin_upload_stage(const std::shared_ptr<UploadDiagnostics>& diagnostics,
                              std::string stage, std::uint64_t bytes);

// Writes one diagnostics line to standard error, whole. Callers test enabled() first;
// the upload driver calls it for its "sample" lines (stage "transport", no duration).
void log_upload_diagnostic(const UploadDiagnostics& diagnostics, UploadDiagnosticEvent event,
                           std::string_view stage, std::uint64_t bytes,
                           std::optional<Duration> duration);

}  // namespace pelmar::core
