/*
 * Times the stages of an upload and reports them as JSON lines on standard error.
 * begin_upload_stage counts the stage in a shared map, then writes its start line; destroying the
 * returned guard takes the count off again and writes the end line. Source reads add to atomic
 * totals, so a line carries its own stage's figures beside running totals for the whole object.
 */
#include "progress/upload_diagnostics.h"

#include <chrono>
#include <cstdlib>

#include "base/json.h"
#include "base/stderr_line.h"

namespace pelmar::core {
namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

// Rounds down, so 1.9 ms gives 1. The early return keeps a negative span from becoming a huge
// unsigned number.
std::uint64_t whole_millis(Duration d) {
  if (d <= Duration::zero()) return 0;
  return static_cast<std::uint64_t>(duration_cast<milliseconds>(d).count());
}

const char* event_name(UploadDiagnosticEvent event) {
  switch (event) {
    case UploadDiagnosticEvent::Start:
      return "start";
    case UploadDiagnosticEvent::End:
      return "end";
    case UploadDiagnosticEvent::Sample:
      return "sample";
  }
  return "sample";
}

}  // namespace

// start_ must read the member clock_, which is declared before it; the parameter has been moved
// from by then.
UploadDiagnostics::UploadDiagnostics(bool enabled, std::shared_ptr<Clock> clock)
    : enabled_(enabled), clock_(std::move(clock)), start_(clock_->now()) {}

std::shared_ptr<UploadDiagnostics> UploadDiagnostics::from_environment(
    std::shared_ptr<Clock> clock) {
  const char* value = std::getenv(kUploadDiagnosticsVariable);
  // An unset variable gives null, which must not reach string_view.
  const bool enabled = value != nullptr && std::string_view(value) == "1";
  return std::make_shared<UploadDiagnostics>(enabled, std::move(clock));
}

void UploadDiagnostics::add_source_read(Duration took, std::uint64_t bytes) {
  const auto nanos = took > Duration::zero() ? static_cast<std::uint64_t>(took.count()) : 0;
  source_read_nanos_.fetch_add(nanos, std::memory_order_relaxed);
  source_read_bytes_.fetch_add(bytes, std::memory_order_relaxed);
}

void UploadDiagnostics::change_active(const std::string& stage, bool begun) {
  std::lock_guard lock(active_mu_);
  // The first use of a stage name creates its entry at zero.
  std::uint64_t& count = active_[stage];
  if (begun) {
    ++count;
  } else if (count > 0) {
    --count;
  }
}

StageGuard begin_upload_stage(const std::shared_ptr<UploadDiagnostics>& diagnostics,
                              std::string stage, std::uint64_t bytes) {
  if (diagnostics->enabled()) {
    // change_active has released the mutex when it returns; the log call locks it again, and
    // std::mutex is not recursive.
    diagnostics->change_active(stage, true);
    log_upload_diagnostic(*diagnostics, UploadDiagnosticEvent::Start, stage, bytes, std::nullopt);
  }
  // Taken after the start line, so the line's own cost is not part of the stage.
  const MonoTime began = diagnostics->clock()->now();
  return StageGuard(std::move(stage), bytes, diagnostics, began);
}

StageGuard::~StageGuard() {
  // A moved-from guard stays silent, so each stage ends once.
  if (!diagnostics_ || !diagnostics_->enabled()) return;
  // Uncounted first, so the end line's `active` leaves this stage out.
  diagnostics_->change_active(stage_, false);
  log_upload_diagnostic(*diagnostics_, UploadDiagnosticEvent::End, stage_, bytes_,
                        diagnostics_->clock()->now() - began_);
}

void log_upload_diagnostic(const UploadDiagnostics& diagnostics, UploadDiagnosticEvent event,
                           std::string_view stage, std::uint64_t bytes,
                           std::optional<Duration> duration) {
  // A free map: the writer puts every member, and the names inside `active`, in
  // ascending byte order.
  Json line = Json::object();
  {
    // Held only while the map is copied, not during the write to standard error.
    std::lock_guard lock(diagnostics.active_mu_);
    line["active"] = diagnostics.active_;
  }
  line["bytes"] = bytes;
  line["durationMs"] = duration ? Json(whole_millis(*duration)) : Json(nullptr);
  line["elapsedMs"] = whole_millis(diagnostics.clock_->now() - diagnostics.start_);
  line["event"] = event_name(event);
  line["sourceReadBytes"] = diagnostics.source_read_bytes_.load(std::memory_order_relaxed);
  // Divided only here: three reads of 400'000 ns show as 1 ms, where rounding each read would show
  // 0.
  line["sourceReadMs"] = diagnostics.source_read_nanos_.load(std::memory_order_relaxed) / 1'000'000;
  line["stage"] = stage;
  line["type"] = "pelmar-upload-diagnostic";
  line["version"] = 1;
  write_stderr_line(write_json(line, JsonStyle::Compact));
}

}  // namespace pelmar::core
