#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>

#include "api/api_client.h"
#include "api/upload_requests.h"
#include "base/result.h"
#include "base/cancel_flag.h"
#include "upload/upload_journal.h"
#include "upload/upload_scan.h"
#include "upload/upload_session_records.h"

namespace pelmar::core {

class ProgressTracker;

// Files below this size are hashed before their upload is initialised, so the service
// learns their CRC-32 up front; larger ones get it from their parts.
inline constexpr std::uint64_t kWholeFileHashLimit = 64ull << 20;

// The service identity a session's file uploads use: the web route names the transfer
// in every path, the desktop route only carries the sender token. Other "resume state
// is missing transferId" / "... senderToken" for a record without them.
Result<UploadTarget> upload_target_of(const UploadResumeState& state);

// Carries file `position` of the session from its selection to its completion on the
// service: re-checks the source, registers it (idempotently), hashes it when small,
// initialises or re-reads its upload, sends its content and records it as complete. A
// file already recorded complete is only verified; one the service reports complete is
// recorded without sending. Every change of the file's record goes through
// append_upload_journal into `shared_state` and the journal before the step that
// depends on it. `view` is this step's own copy of the session with this file's record
// as its only file.
Status upload_file(const std::filesystem::path& state_path, std::size_t position,
                   ApiClient& client, const UploadEntry& entry,
                   const std::shared_ptr<ProgressTracker>& tracker, const CancelFlag& cancel,
                   UploadResumeState view, SharedUploadState& shared_state);

}  // namespace pelmar::core
