#include "shell/task_start.h"

#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "base/uuid.h"

namespace pelmar::app {

CommandAnswer start_registered_task(AppState& state, std::string_view label,
                                    std::function<void(TaskRegistration)> body) {
  std::string task_id = core::new_uuid_v4();
  Refusable<TaskRegistration> registered = state.tasks->register_task(task_id);
  if (auto* refusal = std::get_if<std::string>(&registered)) {
    return CommandAnswer::error(std::move(*refusal));
  }
  // The host keeps copyable work only: the move-only registration rides in a shared
  // holder and is moved into the body when it starts.
  auto registration =
      std::make_shared<TaskRegistration>(std::move(std::get<TaskRegistration>(registered)));
  const core::Status started = state.host->spawn(
      std::string(label) + " " + task_id,
      [registration, body = std::move(body)]() { body(std::move(*registration)); });
  // A task that never started is no task: its registration goes with the unrun body.
  if (!started) return CommandAnswer::error(core::user_message(started.error()));
  return CommandAnswer::value(task_id);
}

}  // namespace pelmar::app
