#pragma once

#include <functional>
#include <string_view>

#include "shell/app_state.h"
#include "shell/command_answer.h"
#include "shell/task_registry.h"

namespace pelmar::app {

// The common half of every start command once its own checks passed: makes a fresh
// task id (a random version-4 UUID), registers it, and hands the registration to
// `body` on a worker of the host. Answers the id as a JSON string at once, or the
// registry's refusal text unchanged, in which case nothing is registered or started,
// or the host's error when no worker can be started, the registration then dropped.
// The registration is dropped when the body returns, after its terminal event; if the
// body never runs, it is dropped with it. A body that throws ends its task with the
// "error" event of kind `event_kind` carrying the exception's text
// ("{label} task panicked: {what}") before the registration is dropped.
CommandAnswer start_registered_task(AppState& state, std::string_view label,
                                    std::string_view event_kind,
                                    std::function<void(const TaskRegistration&)> body);

}  // namespace pelmar::app
