#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "api/api_client.h"
#include "api/upload_plan.h"
#include "api/upload_records.h"
#include "base/json.h"
#include "base/result.h"

namespace pelmar::core {

// The requests of the upload plane, one attempt each: retries, waits and what follows
// an answer belong to the upload engine. Only the transfer creation carries the
// account's access token; everything else carries the transfer's sender token.
// Identifiers from the service (transferId, uploadId) go into paths percent-encoded as
// one segment; an empty one, "." or ".." is Other "Invalid resource id." and nothing
// is sent.

// Where one file's upload requests go, and the token they carry.
struct UploadTarget {
  // The desktop route: the transfer is named in the init body only.
  struct Desktop {
    std::string sender_token;
  };
  // The web route: the transfer is named in every path.
  struct Web {
    std::string transfer_id;
    std::string sender_token;
  };
  std::variant<Desktop, Web> route;
};

// "/api/desktop/v1/uploads", or "/api/transfers/{transferId}/uploads".
Result<std::string> uploads_base_path(const UploadTarget& target);

// The target's sender token, for either route.
std::string upload_bearer_token(const UploadTarget& target);

// `cancel` is the calling task's flag (see service_wait); the transfer creation, the
// abort and the finalize take none, as they run to their end once begun.

// Creates the account's transfer, or answers the one an earlier request with the same
// id created. Needs the access token; its failure is returned and nothing is sent.
Result<CreateTransferResp> request_create_transfer(ApiClient& client,
                                                   std::string_view creation_request_id);

struct FileRegistration {
  std::string file_id;
  std::string name;  // the upload name
  std::uint64_t size = 0;
};

Result<RegisterFileResp> request_register_file(ApiClient& client, const CancelFlag* cancel,
                                               std::string_view transfer_id,
                                               std::string_view sender_token,
                                               const FileRegistration& file);

struct UploadInitRequest {
  std::string transfer_id;
  std::string file_name;
  std::uint64_t file_size = 0;
  std::string plan_request_id;
  std::string file_id{};                 // left out of the body when empty
  std::optional<std::uint32_t> crc32{};  // the whole file's, when hashed before the request
};

// Initialises a file's upload and answers the plan, already checked against the file's
// size by validate_upload_plan. A 429 on the desktop route pushes out the shared
// upload back-off; on the web route it is an ordinary Api error.
Result<UploadPlan> request_upload_init(ApiClient& client, const CancelFlag* cancel,
                                       const UploadTarget& target,
                                       const UploadInitRequest& request);

// Reads a file's upload again; the plan is checked against `requested_size`, the local
// file's size.
Result<UploadPlan> upload_status(ApiClient& client, const CancelFlag* cancel,
                                 const UploadTarget& target, std::string_view upload_id,
                                 std::uint64_t requested_size);

struct PartChecksum {
  std::uint32_t part_number = 0;
  std::string checksum_crc32;  // Base64 CRC-32 of the part
};

// Presigned PUT URLs for a batch of parts, in batch order. The answer is not compared
// with the batch here.
Result<SignPartsResp> sign_parts(ApiClient& client, const CancelFlag* cancel,
                                 const UploadTarget& target, std::string_view upload_id,
                                 std::span<const PartChecksum> batch);

// Completes a file's upload with its parts in the given order and the whole file's
// CRC-32. The answer must be JSON; its content is not used.
Status request_upload_complete(ApiClient& client, const CancelFlag* cancel,
                               const UploadTarget& target, std::string_view upload_id,
                               std::span<const PartEtag> parts, std::uint32_t crc32);

// Cancels a server-side upload. A 2xx answer's body is read but not parsed; no
// diagnostic line is written and the back-off is never touched.
Status abort_upload(ApiClient& client, const UploadTarget& target, std::string_view upload_id);

// Finalizes the transfer with the finalize body as built for it.
Result<FinalizeResp> request_finalize(ApiClient& client, std::string_view transfer_id,
                                      std::string_view sender_token, const Json& body);

}  // namespace pelmar::core
