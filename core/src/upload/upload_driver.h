#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_client.h"
#include "api/upload_records.h"
#include "base/result.h"
#include "base/cancel_flag.h"
#include "upload/finalize_body.h"
#include "upload/upload_scan.h"
#include "upload/upload_session_records.h"

namespace pelmar::core {

class ProgressTracker;

// What a driven upload ends with: the share link (empty when the transfer was not
// finalized) and the transfer's slug.
struct UploadLink {
  std::string link;
  std::string slug;
};

// Creates the account's transfer for `creation_request_id`, or answers the one an
// earlier request with that id created: five attempts with retry_backoff between the
// retryable failures (429 included; the service request has recorded its back-off).
Result<CreateTransferResp> create_transfer(ApiClient& client, std::string_view creation_request_id);

// Carries an opened session to its share link: creates or re-confirms the transfer,
// runs the file steps (up to 24 at once, re-confirming the transfer when more than an
// hour has passed) while republishing progress every 250 ms, then, when
// `finalize_transfer` is set, finalizes with `finalize_body`. `state` is the session
// record with one file per entry of `files`, in order; on return it holds everything
// learnt, success or not, and its finalizeAttempted mark says whether the service may
// have finalized. The driver never tests `cancel` itself; the file steps do.
Result<UploadLink> drive_upload(const std::vector<UploadEntry>& files,
                                const std::filesystem::path& state_path, ApiClient& client,
                                const FinalizeBody& finalize_body,
                                const std::shared_ptr<ProgressTracker>& tracker,
                                const CancelFlag& cancel, UploadResumeState& state,
                                bool finalize_transfer);

// Whether a failed run keeps its session for a retry rather than aborting its uploads:
// once the finalize may have run, for a refusal of the finalize options the user can
// correct, for retryable failures, and for 401, 403 and 410.
bool keeps_upload_session(bool finalize_attempted, const CoreError& error);

}  // namespace pelmar::core
