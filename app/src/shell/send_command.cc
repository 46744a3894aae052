/*
 * Starts an upload as a registered task: start_upload reads and checks the page's arguments, then
 * hands over a body that calls run_upload_task, which joins the engine to the host's progress
 * sink.
 */
#include "shell/send_command.h"

#include <utility>

#include "api/session.h"
#include "shell/command_args.h"
#include "shell/progress_events.h"
#include "shell/task_start.h"
#include "shell/transfer_commands.h"
#include "upload/upload_run.h"

namespace pelmar::app {

void run_upload_task(std::shared_ptr<ShellHost> host, std::shared_ptr<core::ApiClient> client,
                     const TaskRegistration& registration, const core::UploadJob& job) {
  const core::ProgressSink sink = make_shell_progress_sink(std::move(host));
  core::run_upload(client, job, registration.task_id(), sink, registration.cancel());
}

CommandAnswer start_upload(AppState& state, std::string_view args_json) {
  CommandArgs args("start_upload", args_json);
  core::UploadJob job = args.record<core::UploadJob>("job");
  // The job may be used only once this check has passed.
  if (auto failed = args.failure()) return *failed;
  // An empty selection is refused first, whoever is signed in.
  if (job.paths.empty()) return CommandAnswer::error("no files selected");
  // Checked before registration, so a signed-out call gets a direct error and no task is started.
  if (!core::is_signed_in(*state.client)) {
    return CommandAnswer::error(core::user_message(core::CoreError::unauthenticated()));
  }
  // The body owns the job and shares the host and client, so it holds no reference to this call's
  // arguments.
  return start_registered_task(state, "upload", "upload",
                               [host = state.host, client = state.client,
                                job = std::move(job)](const TaskRegistration& registration) {
                                 run_upload_task(host, client, registration, job);
                               });
}

}  // namespace pelmar::app
