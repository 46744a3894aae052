#include "upload/storage_put.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <utility>

#include "base/text.h"
#include "progress/progress_tracker.h"
#include "progress/upload_diagnostics.h"
#include "settings/transfer_limits.h"
#include "storage/storage_request.h"
#include "upload/checksum_binding.h"
#include "upload/upload_body.h"

namespace pelmar::core {
namespace {

constexpr Duration kPutNoProgressLimit = std::chrono::seconds(300);
constexpr std::string_view kNoProgressMessage = "upload made no progress before storage responded";
constexpr std::string_view kErrorBodyMessage = "storage error response body timed out";
constexpr std::string_view kPartRefusalCode = "PART_PUT_HTTP_";
// A 2xx answer's body at most this long, and coming this fast, is read to its end so
// that its connection can serve the next request; otherwise it is dropped with the
// connection.
constexpr std::uint64_t kDrainedBodyLimit = 64 << 10;
constexpr Duration kDrainLimit = std::chrono::seconds(1);

// The checksum header goes out only when the URL was signed with it: the service named
// it among the required headers (with exactly the expected text), and the URL's signed
// header list, when it has one, includes it. Otherwise the URL binds the checksum in
// its own query.
Result<bool> sends_checksum_header(const StoragePut& put) {
  const auto required = std::find_if(
      put.required_headers.begin(), put.required_headers.end(),
      [](const auto& header) { return ascii_iequals(header.first, kStorageChecksumHeader); });
  if (required == put.required_headers.end()) return false;
  if (required->second != put.checksum->text) {
    return CoreError::other("signed checksum header changed before PUT");
  }
  const auto listed = signed_headers(put.url);
  return !listed ||
         std::find(listed->begin(), listed->end(), kStorageChecksumHeader) != listed->end();
}

bool is_etag_text(std::string_view value) {
  return std::all_of(value.begin(), value.end(),
                     [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

Result<std::string> etag_of(const HttpResponse& response) {
  std::string_view etag = response.header("ETag").value_or("");
  if (!is_etag_text(etag)) etag = {};
  while (!etag.empty() && etag.front() == '"') etag.remove_prefix(1);
  while (!etag.empty() && etag.back() == '"') etag.remove_suffix(1);
  if (etag.empty()) return CoreError::other("storage did not return an ETag");
  return std::string(etag);
}

void drain_short_body(HttpResponse& response, const CancelFlag& cancel) {
  const auto announced = response.content_length();
  if (!announced || *announced > kDrainedBodyLimit) return;
  const MonoTime start = std::chrono::steady_clock::now();
  for (;;) {
    const auto piece = next_storage_body_chunk(start, kDrainLimit, response, cancel, {});
    if (!piece || !*piece) return;
  }
}

// One attempt from the opening of the source on; the caller takes the counted bytes
// back when it fails.
Result<std::string> send_range(const HttpClient& client, const StoragePut& put,
                               const std::shared_ptr<ProgressTracker>& tracker,
                               const CancelFlag& cancel,
                               const std::shared_ptr<UploadBodyCounters>& counters) {
  UniqueFd source = PELMAR_TRY(open_upload_source(put.source_entry, put.source));
  if (put.offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return error_from_io(EINVAL);
  }
  if (::lseek(source.get(), static_cast<off_t>(put.offset), SEEK_SET) < 0) {
    return error_from_io(errno);
  }

  StorageRequest request = storage_request(client, "PUT", put.url);
  request.request.body = upload_stream_body(
      std::make_shared<UploadBody>(std::move(source), put.length, cancel, tracker, counters));
  if (put.content_type) request.request.headers.emplace_back("Content-Type", *put.content_type);
  if (put.checksum && PELMAR_TRY(sends_checksum_header(put))) {
    set_checksum_header(request, put.checksum->text);
  }

  HttpResponse response = PELMAR_TRY(await_storage_response(StorageWait{
      .request = std::move(request),
      .limit = kPutNoProgressLimit,
      .cancel = cancel,
      .message = std::string(kNoProgressMessage),
      .activity = &counters->activity,
  }));
  if (response.status() < 200 || response.status() > 299) {
    return storage_refusal(std::move(response), cancel, kPartRefusalCode, kErrorBodyMessage);
  }
  std::string etag = PELMAR_TRY(etag_of(response));
  drain_short_body(response, cancel);

  const std::uint64_t sent = counters->sent_bytes.load(std::memory_order_relaxed);
  if (sent != put.length) {
    return error_from_io("short read: sent " + std::to_string(sent) + " of " +
                         std::to_string(put.length) + " bytes");
  }
  if (put.checksum && counters->finish_checksum() != put.checksum->crc32) {
    return CoreError::other("file changed while an upload part was being sent");
  }
  return etag;
}

}  // namespace

Result<std::string> put_to_storage(const HttpClient& client, const StoragePut& put,
                                   const std::shared_ptr<ProgressTracker>& tracker,
                                   const CancelFlag& cancel) {
  // Declared in this order, so the stage ends before the permit goes back.
  const Semaphore::Permit permit =
      PELMAR_TRY(acquire_permit(tracker->limits()->gates().put_permits(), cancel));
  const StageGuard stage = begin_upload_stage(tracker->diagnostics(), "put", put.length);
  const auto counters = std::make_shared<UploadBodyCounters>();
  Result<std::string> etag = send_range(client, put, tracker, cancel, counters);
  if (!etag) tracker->revert_bytes(counters->sent_bytes.load(std::memory_order_relaxed));
  return etag;
}

}  // namespace pelmar::core
