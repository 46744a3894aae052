/*
 * Takes a file's upload from plan to completion or abort, authorising each call by the transfer's
 * sender token. Handlers look up and change records inside `state.with`, copy what they need into
 * a snapshot or request, and do the signing and object-store work after the lock is released. Init
 * plans an upload or finds the earlier one, status repeats the plan, and part signing hands out
 * URLs for multipart uploads only. Completion takes the lock twice, with the storage check in
 * between, so it looks the upload up afresh the second time.
 */
#include "upload_service.h"

#include <algorithm>

#include "base/crc32.h"
#include "request_fields.h"
#include "transfer_service.h"

namespace pelmar::devservice {
namespace {

// Announced to the client as `maxPartBatchSize` and enforced by `read_part_requests`, whose
// refusal text spells out the same number; change them together.
constexpr std::uint32_t kMaxPartBatchSize = 100;

// Needs exactly 8 digits, in either case, so leading zeros must be sent: "000000fF" gives 255,
// while "ff" gives none. Each digit shifts the value 4 bits left, and 8 digits fill the 32 bits
// without overflow.
std::optional<std::uint32_t> parse_crc32_hex(std::string_view text) {
  if (text.size() != 8) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) return std::nullopt;
    value = value << 4 | static_cast<std::uint32_t>(digit);
  }
  return value;
}

core::Result<std::uint32_t> crc32_field(const nlohmann::json& body) {
  const std::string text = PELMAR_TRY(required_text(body, "crc32"));
  const auto value = parse_crc32_hex(text);
  if (!value) return refusal(400, "INVALID_CHECKSUM", "crc32 must be 8 hexadecimal digits");
  return *value;
}

// What a plan answer needs, copied out under the lock so that the answer (URL signing,
// the object store's part list) is made without it.
struct PlanSnapshot {
  Upload upload;
  std::string object_key;
  std::string origin;
  ChecksumBinding binding = ChecksumBinding::Query;
  std::int64_t url_ttl_seconds = 0;
};

// Call with the lock held: it reads several records and copies them. The upload's transfer must
// still be in `records.transfers`, since `at` throws for a missing key.
PlanSnapshot snapshot(const Records& records, const Upload& upload) {
  return {upload, object_key_for_file(upload.transfer_id, upload.file_id), records.origin,
          records.transfers.at(upload.transfer_id).binding, records.settings.url_ttl_seconds};
}

// The length of part `number`, counted from 1; the last part holds what remains. With 8 MiB parts
// and a 20 MiB file, part 3 starts at 16 MiB and is 4 MiB long. `number` must not exceed the part
// count, or the unsigned subtraction `size - offset` would wrap around.
std::uint64_t part_length(const UploadLayout& layout, std::uint64_t size, std::uint32_t number) {
  const std::uint64_t offset = (number - 1) * layout.part_size;
  return std::min(layout.part_size, size - offset);
}

// Builds the answer shared by init and status. Call it without the lock, as it signs URLs and asks
// the object store. A completed upload gets neither an upload URL nor a part list; a pending
// multipart one gets no URLs here, because its parts are signed on request by `sign_parts`.
nlohmann::json plan_json(ServiceState& state, const PlanSnapshot& s) {
  const Upload& u = s.upload;
  const bool completed = u.state == UploadState::Completed;
  nlohmann::json plan = {{"provider", "r2"},
                         {"mode", u.layout.single_put ? "s3_single_put" : "s3_multipart"},
                         {"fileSize", u.size},
                         {"partSize", u.layout.part_size},
                         {"partCount", u.layout.part_count},
                         {"maxPartBatchSize", kMaxPartBatchSize},
                         {"contentType", "application/octet-stream"},
                         {"checksumAlgorithm", "CRC32"},
                         {"completedParts", nlohmann::json::array()},
                         {"completedPartNumbers", nlohmann::json::array()}};
  // The planner chooses a single PUT for a non-empty file only when its CRC-32 was declared, so
  // the fallback to 0 applies to empty files alone.
  if (u.layout.single_put) {
    // An empty file's CRC-32 is 0 even when the client did not declare it.
    const std::string checksum = core::crc32_base64(u.declared_crc32.value_or(0));
    plan["checksumCrc32"] = checksum;
    if (!completed) {
      const PresignedUrl url =
          state.signer().sign(s.origin, {"PUT", s.object_key, checksum, s.binding, {}},
                              Clock::now(), std::chrono::seconds(s.url_ttl_seconds));
      plan["uploadUrl"] = url.url;
      plan["requiredHeaders"] = url.required_headers;
    }
  } else if (!completed) {
    // The parts storage already holds, so that a client resuming the upload can send just the
    // others.
    for (const StoredPart& part : state.object_store().stored_parts(u.id)) {
      plan["completedParts"].push_back({{"partNumber", part.part_number},
                                        {"etag", part.etag},
                                        {"checksumCrc32", part.checksum_crc32}});
      plan["completedPartNumbers"].push_back(part.part_number);
    }
  }
  return {{"uploadId", u.id},
          {"fileId", u.file_id},
          {"status", completed ? "completed" : "pending"},
          {"directUpload", plan}};
}

// An upload belonging to another transfer gets the same 404 as an unknown id, so a sender token
// reveals nothing about other transfers' uploads. The returned pointer leads into `records` and
// must not be used after the lock is released.
core::Result<Upload*> require_upload(Records& records, std::string_view bearer,
                                     std::optional<std::string_view> path_transfer_id,
                                     std::string_view upload_id, TimePoint now) {
  const Transfer* transfer = PELMAR_TRY(require_sender(records, bearer, path_transfer_id, now));
  const auto it = records.uploads.find(std::string(upload_id));
  if (it == records.uploads.end() || it->second.transfer_id != transfer->id) {
    return refusal(404, "UPLOAD_NOT_FOUND", "no upload " + std::string(upload_id));
  }
  return &it->second;
}

// Used by status, signing and completion. `abort_upload` calls `require_upload` directly instead,
// so repeating an abort does not end in this 410.
core::Result<Upload*> require_live_upload(Records& records, std::string_view bearer,
                                          std::optional<std::string_view> path_transfer_id,
                                          std::string_view upload_id, TimePoint now) {
  Upload* upload = PELMAR_TRY(require_upload(records, bearer, path_transfer_id, upload_id, now));
  if (upload->state == UploadState::Aborted) {
    return refusal(410, "UPLOAD_ABORTED", "the upload was aborted");
  }
  return upload;
}

struct InitRequest {
  std::string transfer_id;
  std::string file_name;
  std::uint64_t file_size = 0;
  std::string plan_request_id;
  std::optional<std::string> file_id;
  std::optional<std::uint32_t> crc32;
};

// Checks the body's form before the lock is taken or the token looked at, so a malformed body is
// refused with 400 whatever the token.
core::Result<InitRequest> read_init_request(const nlohmann::json& body) {
  InitRequest r;
  r.transfer_id = PELMAR_TRY(required_text(body, "transferId"));
  r.file_name = PELMAR_TRY(required_text(body, "fileName"));
  r.file_size = PELMAR_TRY(required_size(body, "fileSize"));
  r.plan_request_id = PELMAR_TRY(required_text(body, "planRequestId"));
  r.file_id = PELMAR_TRY(optional_text(body, "fileId"));
  // Only the JSON value `true` passes: a missing field, `false` or the string "true" is refused.
  if (const auto direct = body.find("supportsDirectUpload");
      direct == body.end() || *direct != true) {
    return refusal(400, "DIRECT_UPLOAD_REQUIRED", "this service only offers direct uploads");
  }
  // An explicit null counts as no CRC-32, which makes a non-empty file go multipart.
  if (body.contains("crc32") && !body["crc32"].is_null()) r.crc32 = PELMAR_TRY(crc32_field(body));
  return r;
}

// Under the lock: finds the upload an earlier try of this init made, or plans a new one.
core::Result<PlanSnapshot> plan_upload(Records& records, std::string_view bearer,
                                       std::optional<std::string_view> path_transfer_id,
                                       const InitRequest& r) {
  const TimePoint now = Clock::now();
  // Without a transfer in the path, the body's `transferId` is the one checked against the token.
  // With one in the path, the token is checked against the path, and the comparison below then
  // catches a body that names a different transfer.
  Transfer* transfer =
      PELMAR_TRY(require_sender(records, bearer, path_transfer_id.value_or(r.transfer_id), now));
  if (r.transfer_id != transfer->id) {
    return refusal(403, "TRANSFER_MISMATCH", "transferId names another transfer");
  }
  // This comes before the open, quota and planning checks, so a retried init gets its existing
  // upload back even if the transfer has since closed to new files, and is not charged against the
  // quota again. The stored layout is returned, even if the plan settings have changed since.
  if (const Upload* earlier =
          find_earlier_upload(records, *transfer, r.plan_request_id, r.file_id)) {
    if (earlier->size != r.file_size) {
      return refusal(409, "PLAN_REQUEST_CONFLICT", "the upload was planned for another size");
    }
    return snapshot(records, *earlier);
  }
  PELMAR_CHECK(check_open_for_files(*transfer));

  const StoredFile* registered = nullptr;
  // An empty `fileId` is treated like a missing one. For a registered file the request's
  // `fileName` is not used, so only the unregistered case validates it.
  if (r.file_id && !r.file_id->empty()) {
    registered = find_file(*transfer, *r.file_id);
    if (registered == nullptr) {
      return refusal(404, "FILE_NOT_FOUND", "register the file before its upload");
    }
    if (registered->size != r.file_size) {
      return refusal(400, "SIZE_MISMATCH", "fileSize differs from the registered size");
    }
  } else if (!is_valid_upload_name(r.file_name)) {
    return refusal(400, "INVALID_FILE_NAME", "invalid upload name: " + r.file_name);
  }
  // The quota applies only when a capacity is set and the transfer has an owner account. Filling
  // it exactly is allowed: with 100 bytes of capacity and 90 used, a 10-byte file passes and an
  // 11-byte one is refused.
  if (records.capacity_bytes && transfer->owner_account_id &&
      storage_used(records, *transfer->owner_account_id) + r.file_size > *records.capacity_bytes) {
    return refusal(403, "STORAGE_QUOTA_EXCEEDED", "the account's storage is full");
  }
  // Planned before anything is added to the records, so a file refused as too large leaves no file
  // entry behind.
  const UploadLayout layout =
      PELMAR_TRY(plan_upload_layout(r.file_size, r.crc32.has_value(), records.settings.plan));

  std::string file_id;
  if (registered != nullptr) {
    file_id = registered->file_id;
  } else {  // a client that skips registration: the file is registered with its upload
    file_id = random_token("fi_", 12);
    add_file(*transfer, {file_id, r.file_name, r.file_size, std::nullopt});
  }
  Upload upload{random_token("up_", 12),
                transfer->id,
                file_id,
                r.plan_request_id,
                r.file_size,
                r.crc32,
                layout,
                UploadState::Pending};
  // The snapshot is taken from the stored upload while the lock is still held by the caller.
  return snapshot(records, add_upload(records, *transfer, std::move(upload)));
}

struct PartRequest {
  std::uint32_t number = 0;
  std::string checksum;
};

core::Result<std::vector<PartRequest>> read_part_requests(const nlohmann::json& body,
                                                          std::uint32_t part_count) {
  const auto parts = body.find("parts");
  if (parts == body.end() || !parts->is_array() || parts->empty() ||
      parts->size() > kMaxPartBatchSize) {
    return refusal(400, "INVALID_PART_LIST", "parts must list 1 to 100 parts");
  }
  std::vector<PartRequest> requests;
  for (const nlohmann::json& part : *parts) {
    const auto number = part.find("partNumber");
    // The range is checked on the 64-bit value before it is narrowed: 4294967297 would otherwise
    // turn into part 1. For a list entry that is not an object, `find` returns `end()`, so it is
    // refused here too.
    if (!part.is_object() || number == part.end() || !number->is_number_unsigned() ||
        number->get<std::uint64_t>() < 1 || number->get<std::uint64_t>() > part_count) {
      return refusal(400, "INVALID_PART_NUMBER", "part numbers must lie between 1 and partCount");
    }
    const std::string checksum = PELMAR_TRY(required_text(part, "checksumCrc32"));
    if (!core::decode_crc32_text(checksum)) {
      return refusal(400, "INVALID_CHECKSUM", "checksumCrc32 must be a Base64 CRC-32");
    }
    requests.push_back({number->get<std::uint32_t>(), checksum});
  }
  // `partNumbers` is optional, but when present it must repeat the numbers in the same order:
  // parts 3 and 1 with [1, 3] are refused.
  if (const auto numbers = body.find("partNumbers"); numbers != body.end()) {
    bool same = numbers->is_array() && numbers->size() == requests.size();
    for (std::size_t i = 0; same && i < requests.size(); ++i) {
      same = (*numbers)[i] == requests[i].number;
    }
    if (!same) return refusal(400, "INVALID_PART_LIST", "partNumbers must match parts");
  }
  return requests;
}

// Demands exactly parts 1 to `part_count` in ascending order, which rules out gaps and duplicates.
// A single PUT must still send a `parts` list, but its content is ignored and the result is empty.
core::Result<std::vector<StoredPart>> read_completed_parts(const nlohmann::json& body,
                                                           const UploadLayout& layout) {
  const auto parts = body.find("parts");
  if (parts == body.end() || !parts->is_array()) {
    return refusal(400, "INVALID_PART_LIST", "parts must be a list");
  }
  std::vector<StoredPart> list;
  if (layout.single_put) return list;
  // Checked before the loop, which indexes the list up to `part_count - 1`.
  if (parts->size() != layout.part_count) {
    return refusal(400, "INVALID_PART_LIST", "parts must list every part once, in order");
  }
  for (std::uint32_t n = 1; n <= layout.part_count; ++n) {
    const nlohmann::json& part = (*parts)[n - 1];
    const auto number = part.find("partNumber");
    if (!part.is_object() || number == part.end() || *number != n) {
      return refusal(400, "INVALID_PART_LIST", "parts must list every part once, in order");
    }
    const std::string etag = PELMAR_TRY(required_text(part, "etag"));
    const auto checksum = PELMAR_TRY(optional_text(part, "checksumCrc32"));
    if (etag.empty()) {
      return refusal(400, "INVALID_PART_LIST", "part " + std::to_string(n) + " has no etag");
    }
    // A missing checksum is passed on to storage as an empty string.
    list.push_back({n, etag, checksum.value_or("")});
  }
  return list;
}

}  // namespace

Answer init_upload(ServiceState& state, std::string_view bearer,
                   std::optional<std::string_view> path_transfer_id, const nlohmann::json& body) {
  const InitRequest request = PELMAR_TRY(read_init_request(body));
  const PlanSnapshot plan = PELMAR_TRY(state.with(
      [&](Records& records) { return plan_upload(records, bearer, path_transfer_id, request); }));
  return ok(plan_json(state, plan));
}

Answer upload_status(ServiceState& state, std::string_view bearer,
                     std::optional<std::string_view> path_transfer_id, std::string_view upload_id) {
  const PlanSnapshot plan =
      PELMAR_TRY(state.with([&](Records& records) -> core::Result<PlanSnapshot> {
        const Upload* upload = PELMAR_TRY(
            require_live_upload(records, bearer, path_transfer_id, upload_id, Clock::now()));
        return snapshot(records, *upload);
      }));
  return ok(plan_json(state, plan));
}

Answer sign_parts(ServiceState& state, std::string_view bearer,
                  std::optional<std::string_view> path_transfer_id, std::string_view upload_id,
                  const nlohmann::json& body) {
  // The upload's state is checked before the part list is read, because the list's valid range
  // comes from the planned part count.
  const PlanSnapshot plan =
      PELMAR_TRY(state.with([&](Records& records) -> core::Result<PlanSnapshot> {
        const Upload* upload = PELMAR_TRY(
            require_live_upload(records, bearer, path_transfer_id, upload_id, Clock::now()));
        if (upload->layout.single_put) {
          return refusal(409, "NOT_MULTIPART", "a single-PUT upload has no parts to sign");
        }
        if (upload->state == UploadState::Completed) {
          return refusal(409, "UPLOAD_COMPLETED", "the upload is already complete");
        }
        return snapshot(records, *upload);
      }));
  const std::vector<PartRequest> parts =
      PELMAR_TRY(read_part_requests(body, plan.upload.layout.part_count));

  nlohmann::json urls = nlohmann::json::array();
  const auto ttl = std::chrono::seconds(plan.url_ttl_seconds);
  for (const PartRequest& part : parts) {
    // Each URL is bound to one part number, this upload's id and the checksum the client gave, so
    // a part with other bytes needs a newly signed URL.
    const PresignedUrl url = state.signer().sign(
        plan.origin,
        {"PUT",
         plan.object_key,
         part.checksum,
         plan.binding,
         {{"partNumber", std::to_string(part.number)}, {"uploadId", plan.upload.id}}},
        Clock::now(), ttl);
    urls.push_back(
        {{"partNumber", part.number},
         {"url", url.url},
         {"contentLength", part_length(plan.upload.layout, plan.upload.size, part.number)},
         {"checksumCrc32", part.checksum},
         {"requiredHeaders", url.required_headers}});
  }
  return ok({{"urls", urls}, {"expiresInSeconds", plan.url_ttl_seconds}});
}

Answer complete_upload(ServiceState& state, std::string_view bearer,
                       std::optional<std::string_view> path_transfer_id, std::string_view upload_id,
                       const nlohmann::json& body) {
  const std::uint32_t crc32 = PELMAR_TRY(crc32_field(body));
  const Answer done = ok({{"uploadId", std::string(upload_id)}, {"status", "completed"}});

  // Stays empty when the upload had already completed with the same CRC-32; storage is then not
  // asked again and the success answer is returned at once.
  std::optional<CompletionRequest> request;
  PELMAR_CHECK(state.with([&](Records& records) -> core::Status {
    const Upload* upload =
        PELMAR_TRY(require_live_upload(records, bearer, path_transfer_id, upload_id, Clock::now()));
    if (upload->state == UploadState::Completed) {
      // A repeated completion whose first answer was lost succeeds again.
      const StoredFile* file =
          find_file(records.transfers.at(upload->transfer_id), upload->file_id);
      if (file != nullptr && file->crc32 == crc32) return core::ok_status();
      return refusal(409, "UPLOAD_ALREADY_COMPLETED", "the upload completed with another CRC-32");
    }
    // A CRC-32 declared at init is binding. Without one, the value given here goes to storage as
    // it is.
    if (upload->declared_crc32 && *upload->declared_crc32 != crc32) {
      return refusal(400, "CHECKSUM_MISMATCH", "crc32 differs from the one declared at init");
    }
    // If the part list is refused, the lambda returns before `request` is assigned, and
    // `PELMAR_CHECK` ends the call before storage is reached.
    request = CompletionRequest{upload->id,
                                object_key_for_file(upload->transfer_id, upload->file_id),
                                upload->layout.single_put,
                                upload->size,
                                crc32,
                                PELMAR_TRY(read_completed_parts(body, upload->layout))};
    return core::ok_status();
  }));
  if (!request) return done;

  // Storage proves the bytes without the state lock held.
  PELMAR_CHECK(state.object_store().complete(*request));

  // The lock was released during the storage call, so the upload is looked up and checked again:
  // an abort or expiry in the meantime is refused here instead of being overwritten by a
  // completion.
  PELMAR_CHECK(state.with([&](Records& records) -> core::Status {
    Upload* upload =
        PELMAR_TRY(require_live_upload(records, bearer, path_transfer_id, upload_id, Clock::now()));
    mark_upload_completed(records, *upload, crc32);
    return core::ok_status();
  }));
  return done;
}

Answer abort_upload(ServiceState& state, std::string_view bearer,
                    std::optional<std::string_view> path_transfer_id, std::string_view upload_id) {
  PELMAR_CHECK(state.with([&](Records& records) -> core::Status {
    Upload* upload =
        PELMAR_TRY(require_upload(records, bearer, path_transfer_id, upload_id, Clock::now()));
    if (upload->state == UploadState::Completed) {
      return refusal(409, "UPLOAD_COMPLETED", "a completed upload cannot be aborted");
    }
    mark_upload_aborted(records, *upload);
    return core::ok_status();
  }));
  // Reached only once the record is marked aborted, so by the time the stored parts are discarded,
  // new status, signing and completion calls are already refused with 410. Like `complete`, it
  // runs without the lock.
  state.object_store().discard(std::string(upload_id));
  return ok({{"ok", true}});
}

}  // namespace pelmar::devservice
