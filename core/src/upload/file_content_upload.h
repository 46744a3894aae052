#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "api/api_client.h"
#include "api/upload_plan.h"
#include "api/upload_records.h"
#include "api/upload_requests.h"
#include "base/result.h"
#include "base/cancel_flag.h"
#include "settings/transfer_limits.h"
#include "upload/part_workers.h"
#include "upload/upload_scan.h"
#include "upload/upload_source.h"

namespace pelmar::core {

class ProgressTracker;

// One file's content as the per-file step hands it over.
struct FileContent {
  const UploadPlan& plan;
  const UploadTarget& target;
  std::optional<std::uint32_t> whole_file_crc;  // present when hashed before init
  const UploadEntry& entry;
  const UploadSourceIdentity& identity;
  std::shared_ptr<ProgressTracker> tracker;  // the file's child tracker
};

// Sends the file's bytes as the plan says (one PUT, or rounds of parallel parts, at most
// three) and completes the upload on the service; answers the file's CRC-32. `slot` is
// given back (and left empty) before the completion step, so the next file can start
// sending. Nothing is undone on the service after a failure.
Result<std::uint32_t> upload_file_content(ApiClient& client, const FileContent& file,
                                          const CancelFlag& cancel,
                                          std::optional<TransferSlot>& slot);

// The service's completed parts, checked against the part count; parts without a
// checksum are left out, so they are sent again.
Result<CompletedPartMap> parse_completed_parts(const std::vector<PartEtag>& parts,
                                               std::uint32_t part_count);

// A fresh single-PUT URL from the upload's status, or Other "no presigned single-PUT URL
// available".
Result<SinglePut> refresh_single_put_url(ApiClient& client, const CancelFlag& cancel,
                                         const UploadTarget& target, std::string_view upload_id,
                                         std::uint64_t size);

// The completion request, at most three attempts. A retryable failure or a 409 is
// checked against the upload's status after 750 ms: an upload the service reports
// complete counts as completed.
Status complete_upload(ApiClient& client, const CancelFlag& cancel, const UploadTarget& target,
                       std::string_view upload_id, std::span<const PartEtag> parts,
                       std::uint32_t crc32, std::uint64_t size);

}  // namespace pelmar::core
