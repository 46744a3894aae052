#pragma once

#include <memory>
#include <string_view>

#include "api/api_client.h"
#include "base/cancel_flag.h"
#include "progress/progress_event.h"
#include "upload/upload_job.h"
#include "upload/upload_session_records.h"

namespace pelmar::core {

// The whole life of one upload task: scans the job's paths, publishes "preparing",
// builds the finalize request, opens (locks, resumes or starts) the upload session,
// drives it to its share link, and then cleans up: the session is removed after
// success, kept after a cancel, and after a failure either kept for a retry or, when
// keeps_upload_session says no, removed once the unfinished server-side uploads were
// aborted. The session lock is released before the one terminal event ("done" with
// the link and slug, "cancelled", or "error" with the error's display text), which has
// always been published when this returns. Blocks the calling worker thread.
void run_upload(const std::shared_ptr<ApiClient>& client, const UploadJob& job,
                std::string_view task_id, const ProgressSink& sink, const CancelFlagPtr& cancel);

// Cancels, one at a time and without retries, the server-side upload of every file that
// has an upload id and no completed checksum, through the transfer's own uploads path
// with its sender token. Failures are ignored; a state without a transfer id or sender
// token aborts nothing.
void abort_unfinished_uploads(ApiClient& client, const UploadResumeState& state);

}  // namespace pelmar::core
