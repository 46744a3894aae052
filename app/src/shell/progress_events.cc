/*
 * Passes a task's progress event to the page and decides whether it also earns a desktop notice.
 */
#include "progress_events.h"

#include <optional>
#include <string_view>
#include <utility>

namespace pelmar::app {
namespace {

constexpr std::string_view kNotificationTitle = "halvenmark";

std::optional<std::string_view> finished_notice(const core::ProgressEvent& event) {
  // Phase and kind must both match: a "done" event of another kind yields no notice and reaches
  // the page alone.
  if (event.phase != "done") return std::nullopt;
  if (event.kind == "download") return "Your files have finished downloading.";
  if (event.kind == "upload") return "Your transfer is ready to share.";
  return std::nullopt;
}

}  // namespace

void emit_progress(ShellHost& host, const core::ProgressEvent& event) {
  // The page is served first and unconditionally, so the checks below can withhold only the
  // notification.
  host.emit_event(kProgressEventName, core::progress_event_json(event));
  // Asked for every event, before the phase is looked at: the answer follows the window.
  if (!host.wants_notifications()) return;
  if (const auto body = finished_notice(event)) host.notify(kNotificationTitle, *body);
}

core::ProgressSink make_shell_progress_sink(std::shared_ptr<ShellHost> host) {
  return core::make_progress_sink(
      [host = std::move(host)](const core::ProgressEvent& event) { emit_progress(*host, event); });
}

}  // namespace pelmar::app
