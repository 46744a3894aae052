#include "send_command.h"

#include <iostream>
#include <iterator>
#include <string>

#include "base/json.h"
#include "base/stderr_line.h"
#include "base/uuid.h"
#include "base/whole_file.h"
#include "event_lines.h"
#include "service_client.h"
#include "upload/upload_job.h"
#include "upload/upload_run.h"

namespace pelmar::dev {
namespace {

using core::CoreError;
using core::Result;

Result<std::string> read_job_text(const std::string& source) {
  if (source == "-") {
    std::string text{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
    if (std::cin.bad()) return CoreError::io("failed to read the job from standard input");
    return text;
  }
  std::optional<std::string> text = core::read_whole_file(source);
  if (!text) return CoreError::io("failed to read the job from " + source);
  return std::move(*text);
}

}  // namespace

int run_send_command(const SendOptions& options, const core::CancelFlagPtr& cancel) {
  Result<std::string> text = read_job_text(options.job_source);
  if (!text) {
    core::write_stderr_line("pelmar-dev: " + core::describe_error(text.error()));
    return 1;
  }
  Result<core::UploadJob> job = core::read_record<core::UploadJob>(std::string_view(*text));
  if (!job) {
    core::write_stderr_line("pelmar-dev: invalid job: " + core::describe_error(job.error()));
    return 1;
  }
  Result<std::shared_ptr<core::ApiClient>> client =
      open_service_client(options.service, options.sign_in, true);
  if (!client) {
    core::write_stderr_line("pelmar-dev: " + core::describe_error(client.error()));
    return 1;
  }

  EventLineSink events;
  core::run_upload(*client, *job, core::new_uuid_v4(), events.sink(), cancel);
  return events.last_phase() == "done" ? 0 : 1;
}

}  // namespace pelmar::dev
