#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/api_client.h"
#include "api/download_records.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "download/manifest_holder.h"
#include "download/partial_file.h"
#include "base/cancel_flag.h"

namespace pelmar::core {

class ProgressTracker;

// Fills the claimed partial with the file's bytes and proves them; answers the whole
// file's CRC-32. Keeps the chunks of a compatible resume record whose bytes still hash
// to their recorded CRC-32 (credited to progress), otherwise starts over from an empty
// partial; fetches chunk 0 itself, the remaining chunks with up to 24 range workers,
// recording each finished chunk in the resume record `resume_name` (in the partial's
// pinned folder); then publishes
// "verifying", syncs the partial, hashes it and compares the result with the manifest's
// `crc32` when that is 8 hex digits. An empty file is truncated and synced without any
// request or record, and is held to the manifest's `crc32` all the same.
//
// The partial is written through the claim's descriptor and is never removed and
// recreated here: it stays claimed and locked. After a failure or a cancel the partial
// and its resume record stay for the next run, except after a CRC mismatch (Other "CRC
// mismatch for {name}: expected {manifest text}, got {8 lower-case digits}"), which
// removes both.
Result<std::uint32_t> download_file_content(std::string_view download_id,
                                            const PartialClaim& partial,
                                            const std::string& resume_name,
                                            std::size_t file_index, std::uint64_t chunk_size,
                                            ApiClient& client, const ManifestFile& file,
                                            ManifestHolder& holder, RenewalGate& gate,
                                            ProgressTracker& tracker, const CancelFlag& cancel);

// Syncs the file to disk and closes the descriptor (a duplicate of the partial's, so the
// partial itself stays open); a failure of either is Io with the system's text.
Status sync_download_file(UniqueFd file);

}  // namespace pelmar::core
