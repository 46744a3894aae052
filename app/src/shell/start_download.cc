/*
 * Starts a download as a registered task: start_download reads the arguments and hands over a
 * body, and run_download_task runs the engine with a sink that reports through the host.
 */
#include "shell/start_download.h"

#include <filesystem>
#include <utility>

#include "download/download_run.h"
#include "shell/command_args.h"
#include "shell/progress_events.h"
#include "shell/task_start.h"
#include "shell/transfer_commands.h"

namespace pelmar::app {

void run_download_task(std::shared_ptr<ShellHost> host, std::shared_ptr<core::ApiClient> client,
                       const TaskRegistration& registration, std::string download_id,
                       std::string dest_dir) {
  const core::ProgressSink sink = make_shell_progress_sink(std::move(host));
  // Both strings are this function's own copies, so they can be moved into the engine.
  core::run_download(client, std::move(download_id), std::filesystem::path(std::move(dest_dir)),
                     registration.task_id(), sink, registration.cancel());
}

// Neither the sign-in nor the destination is checked here: the task's requests and its
// engine report those failures through the task's "error" event.
CommandAnswer start_download(AppState& state, std::string_view args_json) {
  CommandArgs args("start_download", args_json);
  std::string download_id = args.string("downloadId");
  std::string dest_dir = args.string("destDir");
  // One check covers both reads above; neither string is used before it.
  if (auto failed = args.failure()) return *failed;
  return start_registered_task(
      state, "download", "download",
      [host = state.host, client = state.client, download_id = std::move(download_id),
       dest_dir = std::move(dest_dir)](const TaskRegistration& registration) {
        // The lambda is not mutable, so its captured strings are const and are copied into the
        // by-value parameters.
        run_download_task(host, client, registration, download_id, dest_dir);
      });
}

}  // namespace pelmar::app
