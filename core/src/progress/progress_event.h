#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/json_record.h"

namespace pelmar::core {

// What a transfer task reports to the page, as the payload of "pelmar://progress".
struct ProgressEvent {
  std::string task_id;
  std::string kind;  // "upload" or "download"
  std::string phase;
  std::uint64_t done_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t speed_bps = 0;
  std::optional<std::uint64_t> eta_seconds;
  std::uint32_t file_count = 0;
  std::uint32_t files_done = 0;
  std::optional<std::string> current_file;
  std::optional<std::string> link;
  std::optional<std::string> slug;
  std::optional<std::string> dest_dir;
  std::optional<std::string> error;
};

// Absent optional members are left out, never written as null: the page tells an
// unknown estimate from a zero one by the member's presence.
constexpr auto json_schema(JsonTag<ProgressEvent>) {
  return json_record("struct ProgressEvent",
                     json_required("taskId", &ProgressEvent::task_id),
                     json_required("kind", &ProgressEvent::kind),
                     json_required("phase", &ProgressEvent::phase),
                     json_required("doneBytes", &ProgressEvent::done_bytes),
                     json_required("totalBytes", &ProgressEvent::total_bytes),
                     json_required("speedBps", &ProgressEvent::speed_bps),
                     json_optional("etaSeconds", &ProgressEvent::eta_seconds, JsonAbsent::Omit),
                     json_required("fileCount", &ProgressEvent::file_count),
                     json_required("filesDone", &ProgressEvent::files_done),
                     json_optional("currentFile", &ProgressEvent::current_file, JsonAbsent::Omit),
                     json_optional("link", &ProgressEvent::link, JsonAbsent::Omit),
                     json_optional("slug", &ProgressEvent::slug, JsonAbsent::Omit),
                     json_optional("destDir", &ProgressEvent::dest_dir, JsonAbsent::Omit),
                     json_optional("error", &ProgressEvent::error, JsonAbsent::Omit));
}

// The compact JSON object the page receives.
std::string progress_event_json(const ProgressEvent& event);

// Receives every event of one task. Called from any worker thread; it never reports a
// failure to its caller and only reads the event during the call.
using ProgressSink = std::shared_ptr<const std::function<void(const ProgressEvent&)>>;

ProgressSink make_progress_sink(std::function<void(const ProgressEvent&)> fn);

// A status event with zero counters, for tasks that report without a tracker.
void emit_status(const ProgressSink& sink, std::string_view task_id, std::string_view kind,
                 std::string_view phase, std::optional<std::string> dest_dir,
                 std::optional<std::string> error);

}  // namespace pelmar::core
