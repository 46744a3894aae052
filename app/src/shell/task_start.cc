#include "shell/task_start.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base/task.h"
#include "base/uuid.h"
#include "progress/progress_event.h"
#include "shell/progress_events.h"

namespace pelmar::app {

CommandAnswer start_registered_task(AppState& state, std::string_view label,
                                    std::string_view event_kind,
                                    std::function<void(const TaskRegistration&)> body) {
  std::string task_id = core::new_uuid_v4();
  Refusable<TaskRegistration> registered = state.tasks->register_task(task_id);
  if (auto* refusal = std::get_if<std::string>(&registered)) {
    return CommandAnswer::error(std::move(*refusal));
  }
  // The host keeps copyable work only: the move-only registration rides in a shared
  // holder and is moved out when the worker starts.
  auto registration =
      std::make_shared<TaskRegistration>(std::move(std::get<TaskRegistration>(registered)));
  const core::Status started = state.host->spawn(
      std::string(label) + " " + task_id,
      [registration, host = state.host, label = std::string(label),
       kind = std::string(event_kind), body = std::move(body)]() {
        // Held here rather than by the body: a body that throws (memory exhausted, say)
        // has unwound whatever it held, and the task still sends its terminal event
        // before it leaves the registry.
        const TaskRegistration held = std::move(*registration);
        const core::Status ran = core::run_guarded(label, [&] { body(held); });
        if (!ran) {
          core::emit_status(make_shell_progress_sink(host), held.task_id(), kind, "error",
                            std::nullopt, core::describe_error(ran.error()));
        }
      });
  // A task that never started is no task: its registration goes with the unrun body.
  if (!started) return CommandAnswer::error(core::user_message(started.error()));
  return CommandAnswer::value(task_id);
}

}  // namespace pelmar::app
