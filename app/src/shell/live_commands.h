#pragma once

#include <memory>
#include <string_view>

#include "api/api_client.h"
#include "live/live_jobs.h"
#include "shell/app_state.h"
#include "shell/command_answer.h"
#include "shell/shell_host.h"
#include "shell/task_registry.h"

namespace pelmar::app {

// The page commands that start the live sessions, and their task bodies. Each body
// sends the task's one terminal event itself (zero counters) and only then drops its
// registration.

// {job: MirrorJob}: registers an incoming receiver and answers its id at once.
CommandAnswer start_incoming(AppState& state, std::string_view args_json);
// {job: WatchJob}: registers a watch session and answers its id at once; without an
// upload link the account must be signed in.
CommandAnswer start_watch(AppState& state, std::string_view args_json);

// "done" with the job's destDir, "cancelled", or "error" with the display text; kind
// "download".
void run_incoming_task(std::shared_ptr<ShellHost> host, std::shared_ptr<core::ApiClient> client,
                       const TaskRegistration& registration, const core::MirrorJob& job);
// "done", or "error" with the display text (a cancel included when its close failed);
// kind "upload".
void run_watch_task(std::shared_ptr<ShellHost> host, std::shared_ptr<core::ApiClient> client,
                    const TaskRegistration& registration, const core::WatchJob& job);

}  // namespace pelmar::app
