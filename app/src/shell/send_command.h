#pragma once

#include <memory>

#include "api/api_client.h"
#include "shell/shell_host.h"
#include "shell/task_registry.h"
#include "upload/upload_job.h"

namespace pelmar::app {

// The upload task body: runs the upload engine for the job with a sink that reports
// through the host. The engine publishes the one terminal event before it returns and
// its starter drops the registration after it, so the task leaves the registry only
// after that event.
void run_upload_task(std::shared_ptr<ShellHost> host, std::shared_ptr<core::ApiClient> client,
                     const TaskRegistration& registration, const core::UploadJob& job);

}  // namespace pelmar::app
