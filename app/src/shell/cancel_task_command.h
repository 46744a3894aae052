#pragma once

#include <string_view>

#include "app_state.h"
#include "command_answer.h"

namespace pelmar::app {

// {taskId}: asks the task to stop and answers null at once; an id that is not
// registered is ignored. The task stays registered until its body has ended.
CommandAnswer cancel_task(AppState& state, std::string_view args_json);

}  // namespace pelmar::app
