#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api/upload_records.h"
#include "base/result.h"

namespace pelmar::core {

// The whole object goes to storage in one PUT.
struct SinglePut {
  std::optional<std::string> upload_url{};
  std::optional<std::string> checksum_crc32{};  // Base64 CRC-32 the service holds for the object
  RequiredHeaders required_headers{};

  friend bool operator==(const SinglePut&, const SinglePut&) = default;
};

// Part n (from 1) covers the bytes from (n - 1) * part_size up to the smaller of
// n * part_size and the file size; every part holds at least one byte. Each part is
// signed on its own later, so nothing else of the plan is kept.
struct Multipart {
  std::uint64_t part_size = 0;
  std::uint32_t part_count = 0;  // 1 to 10,000

  friend bool operator==(const Multipart&, const Multipart&) = default;
};

using UploadLayout = std::variant<SinglePut, Multipart>;

// A plan that fits the object store's limits and the file it is for: the only form of
// a plan the upload engine reads.
struct UploadPlan {
  std::string upload_id;  // as received, never blank
  std::vector<PartEtag> completed_parts;
  std::vector<std::uint32_t> completed_part_numbers;
  std::string content_type;  // "application/octet-stream" unless the service named one
  std::optional<std::string> status;
  UploadLayout layout;
  std::uint32_t max_part_batch_size = 0;  // 1 to 100

  friend bool operator==(const UploadPlan&, const UploadPlan&) = default;
};

// Resolves each field from the answer's envelopes and top level, checks the result
// against the object store's limits and against `requested_size` (the local file's
// size, as sent to upload init), and fills the defaults. Every refusal is Other: a
// missing uploadId as "upload plan is missing uploadId", the rest through plan_error.
Result<UploadPlan> validate_upload_plan(UploadInitRaw raw, std::uint64_t requested_size);

// Other "invalid direct R2 upload plan: {text}".
CoreError plan_error(std::string_view text);

// "complete" or "completed", in any ASCII case, white space around it allowed.
bool is_completed_status(std::string_view status);

}  // namespace pelmar::core
