/*
 * Builds storage requests, sends them and reads what comes back, each network wait being bounded
 * by a no-progress limit and a cancel flag. A request is assembled by value, moved into the wait
 * and used up by the send, so another attempt has to build it again. On a refusal, storage_refusal
 * takes over the response and reads a bounded start of its body through next_storage_body_chunk.
 */
#include "storage/storage_request.h"

#include <algorithm>
#include <utility>

#include "base/text.h"

namespace pelmar::core {

StorageRequest storage_request(const HttpClient& client, std::string method, std::string url) {
  return StorageRequest{&client, HttpRequest{.method = std::move(method), .url = std::move(url)}};
}

void set_checksum_header(StorageRequest& request, std::string checksum_text) {
  request.request.headers.emplace_back(kStorageChecksumHeader, std::move(checksum_text));
}

Result<HttpResponse> await_storage_response(StorageWait wait) {
  return wait.request.client->send(std::move(wait.request.request),
                                   SendOptions{.cancel = &wait.cancel,
                                               .no_progress_limit = wait.limit,
                                               .no_progress_message = std::move(wait.message),
                                               .activity = wait.activity});
}

Result<std::optional<std::string_view>> next_storage_body_chunk(MonoTime start, Duration limit,
                                                           HttpResponse& response,
                                                           const CancelFlag& cancel,
                                                           std::string_view message) {
  // The response measures its piece limit from the call; the caller's clock started
  // earlier. A piece already in still wins over a limit already passed.
  const Duration spent = std::chrono::steady_clock::now() - start;
  // With a 90 s limit and 100 s already spent the difference is -10 s, which the clamp turns into
  // a wait of zero.
  return response.next_chunk(std::max(limit - spent, Duration::zero()), &cancel, message);
}

Result<std::string> read_storage_error_body(HttpResponse response, const CancelFlag& cancel,
                                            std::string_view message) {
  std::string kept;
  MonoTime start = std::chrono::steady_clock::now();
  while (kept.size() < kStorageErrorBodyBytes) {
    const auto piece = PELMAR_TRY(
        next_storage_body_chunk(start, kStorageErrorPieceLimit, response, cancel, message));
    if (!piece) break;
    // An empty piece is neither the end of the body nor progress: the clock is not restarted for
    // it.
    if (piece->empty()) continue;
    start = std::chrono::steady_clock::now();
    // Only what still fits is taken: with 1,000 bytes kept, a 500-byte piece adds 24 and the loop
    // ends at 1,024.
    kept.append(*piece, 0, std::min(piece->size(), kStorageErrorBodyBytes - kept.size()));
  }
  const std::string text = utf8_lossy(kept);
  return std::string(first_chars(text, kStorageErrorMessageChars));
}

CoreError storage_refusal(HttpResponse response, const CancelFlag& cancel,
                          std::string_view code_prefix, std::string_view body_message) {
  // The status is taken first, because the response is moved into the body reader next.
  const std::uint16_t status = response.status();
  Result<std::string> text = read_storage_error_body(std::move(response), cancel, body_message);
  if (!text) return std::move(text).error();
  return CoreError::api(status, std::string(code_prefix) + std::to_string(status),
                        std::move(text).value());
}

}  // namespace pelmar::core
