/*
 * Turns each upload-plane call into a path, a bearer token and a JSON body, and hands them to
 * request_json, which returns the typed answer. The route held in UploadTarget decides both the
 * path and the token, so the engine calls the same functions for desktop and web. Paths are built
 * before anything is sent, and a refused identifier ends the call there. Answers to init and
 * status pass through validate_upload_plan, so raw plan fields don't leave these functions. The
 * abort alone drives the HTTP client directly.
 */
#include "api/upload_requests.h"

#include <utility>

#include "api/service_request.h"
#include "api/session.h"
#include "base/crc32.h"
#include "base/url.h"

namespace pelmar::core {
namespace {

// Has no closing slash, unlike the transfers prefix below: init_path and upload_path add their
// own, while transfer_path appends the segment directly.
constexpr std::string_view kDesktopUploadsPath = "/api/desktop/v1/uploads";
constexpr std::string_view kUploadTransfersPath = "/api/transfers/";

bool is_2xx(std::uint16_t status) { return status >= 200 && status <= 299; }

// Only the identifier is encoded. The tail is appended as it stands, so it must be a fixed path
// piece with its own leading slash.
Result<std::string> transfer_path(std::string_view transfer_id, std::string_view tail) {
  const std::string segment = PELMAR_TRY(encode_path_segment(transfer_id));
  return std::string(kUploadTransfersPath) + segment + std::string(tail);
}

// "{base}/{uploadId}" followed by `tail`.
Result<std::string> upload_path(const UploadTarget& target, std::string_view upload_id,
                                std::string_view tail) {
  // On the web route two identifiers are encoded, the transfer's inside uploads_base_path and the
  // upload's here. Transfer "t1", upload "u9" and tail "/status" give
  // "/api/transfers/t1/uploads/u9/status".
  const std::string base = PELMAR_TRY(uploads_base_path(target));
  const std::string segment = PELMAR_TRY(encode_path_segment(upload_id));
  return base + "/" + segment + std::string(tail);
}

// The routes differ in shape: desktop posts to "/init" under its base, web posts to the base path
// itself.
Result<std::string> init_path(const UploadTarget& target) {
  if (std::holds_alternative<UploadTarget::Desktop>(target.route)) {
    return std::string(kDesktopUploadsPath) + "/init";
  }
  return uploads_base_path(target);
}

Json init_body(const UploadInitRequest& request) {
  // The size travels as a decimal string, which stays exact above 2^53 even for a reader that
  // holds JSON numbers as doubles.
  Json body = {{"transferId", request.transfer_id},
               {"fileName", request.file_name},
               {"fileSize", std::to_string(request.file_size)},
               {"planRequestId", request.plan_request_id},
               {"supportsDirectUpload", true}};
  if (!request.file_id.empty()) body["fileId"] = request.file_id;
  // Tests whether a checksum is present, not its value: 0 is a valid CRC-32, that of an empty file
  // among others, and is still sent.
  if (request.crc32) body["crc32"] = crc32_hex(*request.crc32);
  return body;
}

}  // namespace

Result<std::string> uploads_base_path(const UploadTarget& target) {
  if (const auto* web = std::get_if<UploadTarget::Web>(&target.route)) {
    return transfer_path(web->transfer_id, "/uploads");
  }
  return std::string(kDesktopUploadsPath);
}

std::string upload_bearer_token(const UploadTarget& target) {
  // Works for both alternatives because each has a sender_token; a new route without that member
  // would not compile.
  return std::visit([](const auto& route) { return route.sender_token; }, target.route);
}

Result<CreateTransferResp> request_create_transfer(ApiClient& client,
                                                   std::string_view creation_request_id) {
  std::string token = PELMAR_TRY(access_token(client, nullptr));
  // The id comes from the caller, so a repeat after a lost answer has to pass the same one to get
  // the same transfer back.
  const Json body = {{"creationRequestId", creation_request_id}};
  return request_json<CreateTransferResp>(client, nullptr, HttpMethod::Post,
                                          "/api/desktop/v1/transfers", std::move(token), body);
}

Result<RegisterFileResp> request_register_file(ApiClient& client, const CancelFlag* cancel,
                                               std::string_view transfer_id,
                                               std::string_view sender_token,
                                               const FileRegistration& file) {
  // Registration uses the transfer path for either route, which is why it takes the transfer id
  // and token instead of an UploadTarget.
  const std::string path = PELMAR_TRY(transfer_path(transfer_id, "/files"));
  const Json body = {
      {"fileId", file.file_id}, {"name", file.name}, {"size", std::to_string(file.size)}};
  return request_json<RegisterFileResp>(client, cancel, HttpMethod::Post, path,
                                        std::string(sender_token), body);
}

Result<UploadPlan> request_upload_init(ApiClient& client, const CancelFlag* cancel,
                                       const UploadTarget& target,
                                       const UploadInitRequest& request) {
  const std::string path = PELMAR_TRY(init_path(target));
  UploadInitRaw raw = PELMAR_TRY(request_json<UploadInitRaw>(
      client, cancel, HttpMethod::Post, path, upload_bearer_token(target), init_body(request)));
  // The size checked here is the very one init_body sent, so the plan is measured against what the
  // service was asked for.
  return validate_upload_plan(std::move(raw), request.file_size);
}

Result<UploadPlan> upload_status(ApiClient& client, const CancelFlag* cancel,
                                 const UploadTarget& target, std::string_view upload_id,
                                 std::uint64_t requested_size) {
  const std::string path = PELMAR_TRY(upload_path(target, upload_id, "/status"));
  UploadInitRaw raw = PELMAR_TRY(request_json<UploadInitRaw>(client, cancel, HttpMethod::Get, path,
                                                             upload_bearer_token(target)));
  return validate_upload_plan(std::move(raw), requested_size);
}

Result<SignPartsResp> sign_parts(ApiClient& client, const CancelFlag* cancel,
                                 const UploadTarget& target, std::string_view upload_id,
                                 std::span<const PartChecksum> batch) {
  const std::string path = PELMAR_TRY(upload_path(target, upload_id, "/parts"));
  // Both lists start as arrays, so an empty batch sends [] for each. They are filled in step:
  // parts 3 and 4 give two objects in "parts" and [3, 4] in "partNumbers".
  Json parts = Json::array();
  Json numbers = Json::array();
  for (const PartChecksum& part : batch) {
    parts.push_back({{"partNumber", part.part_number}, {"checksumCrc32", part.checksum_crc32}});
    numbers.push_back(part.part_number);
  }
  const Json body = {{"parts", std::move(parts)}, {"partNumbers", std::move(numbers)}};
  return request_json<SignPartsResp>(client, cancel, HttpMethod::Post, path,
                                     upload_bearer_token(target), body);
}

Status request_upload_complete(ApiClient& client, const CancelFlag* cancel,
                               const UploadTarget& target, std::string_view upload_id,
                               std::span<const PartEtag> parts, std::uint32_t crc32) {
  const std::string path = PELMAR_TRY(upload_path(target, upload_id, "/complete"));
  Json part_list = Json::array();
  // Goes through the PartEtag schema, so a part without a checksum leaves the key out. Nothing is
  // sorted or deduplicated here; the order is the caller's.
  for (const PartEtag& part : parts) part_list.push_back(Json(to_json(part)));
  // Two encodings meet in this body: the whole file's CRC-32 is written by crc32_hex, the parts'
  // checksums are Base64.
  const Json body = {{"parts", std::move(part_list)}, {"crc32", crc32_hex(crc32)}};
  // Asking for plain Json accepts an answer of any shape; only a failure is passed on.
  PELMAR_CHECK(request_json<Json>(client, cancel, HttpMethod::Post, path,
                                  upload_bearer_token(target), body));
  return ok_status();
}

// Not a service request of the usual kind: the answer is only drained, and an abort
// leaves neither a diagnostic line nor a back-off behind.
Status abort_upload(ApiClient& client, const UploadTarget& target, std::string_view upload_id) {
  // With an empty tail the path names the upload itself, which is what DELETE acts on.
  const std::string path = PELMAR_TRY(upload_path(target, upload_id, ""));
  const std::string base = PELMAR_TRY(base_url(client));
  HttpRequest request{.method = "DELETE", .url = base + path};
  request.headers.emplace_back("Authorization", "Bearer " + upload_bearer_token(target));
  // Made without a cancel flag and used for both the send and the body read.
  const SendOptions wait = service_wait(client, nullptr);
  HttpResponse response = PELMAR_TRY(client.http().send(std::move(request), wait));
  // The status is needed before the body, as it picks the size cap. The read must succeed too: a
  // 2xx answer whose body can't be read still returns an error.
  const std::uint16_t status = response.status();
  const std::string body = PELMAR_TRY(
      read_body_capped(response, is_2xx(status) ? kSuccessBodyCap : kErrorBodyCap, wait));
  if (!is_2xx(status)) return api_error_from_body(status, body);
  return ok_status();
}

Result<FinalizeResp> request_finalize(ApiClient& client, std::string_view transfer_id,
                                      std::string_view sender_token, const Json& body) {
  // Finalizing acts on the transfer as a whole, so no upload id is involved and the body is passed
  // on unchanged.
  const std::string path = PELMAR_TRY(transfer_path(transfer_id, "/finalize"));
  return request_json<FinalizeResp>(client, nullptr, HttpMethod::Post, path,
                                    std::string(sender_token), body);
}

}  // namespace pelmar::core
