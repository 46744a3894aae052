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
// The body owns the registration and drops it when it returns, after its terminal
// event; if the body never runs, the registration is dropped with it.
CommandAnswer start_registered_task(AppState& state, std::string_view label,
                                    std::function<void(TaskRegistration)> body);

}  // namespace pelmar::app
