/*
 * Passes a page's request to stop a task on to the task registry.
 */
#include "cancel_task_command.h"

#include <string>

#include "command_args.h"

namespace pelmar::app {

CommandAnswer cancel_task(AppState& state, std::string_view args_json) {
  CommandArgs args("cancel_task", args_json);
  const std::string task_id = args.string("taskId");
  // Checked before the id is used, so bad arguments cancel nothing.
  if (auto failed = args.failure()) return *failed;
  state.tasks->cancel(task_id);
  return CommandAnswer::null();
}

}  // namespace pelmar::app
