/*
 * Writes progress events as compact JSON, wraps callbacks as shared sinks and sends simple status
 * events without a tracker.
 */
#include "progress/progress_event.h"

#include "base/json.h"

namespace pelmar::core {

std::string progress_event_json(const ProgressEvent& event) {
  return write_record(event, JsonStyle::Compact);
}

ProgressSink make_progress_sink(std::function<void(const ProgressEvent&)> fn) {
  return std::make_shared<const std::function<void(const ProgressEvent&)>>(std::move(fn));
}

void emit_status(const ProgressSink& sink, std::string_view task_id, std::string_view kind,
                 std::string_view phase, std::optional<std::string> dest_dir,
                 std::optional<std::string> error) {
  // The texts are copied into the event, so the caller's views need to last only for this call.
  ProgressEvent event;
  event.task_id = task_id;
  event.kind = kind;
  event.phase = phase;
  event.dest_dir = std::move(dest_dir);
  event.error = std::move(error);
  (*sink)(event);
}

}  // namespace pelmar::core
