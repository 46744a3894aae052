#pragma once

#include <memory>
#include <string>

#include "api/api_client.h"
#include "shell/shell_host.h"
#include "shell/task_registry.h"

namespace pelmar::app {

// The download task body: runs the download engine (manifest, tracker, transfer and
// the one terminal event) into `dest_dir` with a sink that reports through the host;
// its starter drops the registration after it, so the task leaves the registry only
// after that event.
void run_download_task(std::shared_ptr<ShellHost> host, std::shared_ptr<core::ApiClient> client,
                       const TaskRegistration& registration, std::string download_id,
                       std::string dest_dir);

}  // namespace pelmar::app
