#pragma once

#include <filesystem>
#include <string_view>

#include "api/incoming_records.h"
#include "base/result.h"
#include "live/incoming_session.h"

namespace pelmar::core {

// The most file ids one live download asks for.
inline constexpr std::size_t kLiveDownloadBatch = 256;

// Brings the package's files into its folder (its receipt must be in the session's
// state; a folder still reserved is made before the first file), one live download of
// at most 256 not yet received ids at a time, fetched by the download engine with its
// ledger kept. Each new download is recorded in the checkpoint before any file of it is
// fetched, and finished ids before its ledger is removed, so an interruption resumes
// the same download. A download the service no longer knows ("INVALID_DOWNLOAD_ID") is
// replaced once per batch, its ledger carried over. Ends with success once nothing is
// left, the package's `closed` recorded (for a folder still reserved, once it is made).
Status receive_package(IncomingSession& session, const LivePackage& package);

}  // namespace pelmar::core
