#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/http_client.h"
#include "base/result.h"
#include "base/cancel_flag.h"

// Requests to S3-style object storage through presigned URLs, for both directions:
// building them on the shared HTTP client, waiting for the answer under a watchdog that
// honours the task's CancelFlag, reading body pieces under a time limit and reading a
// refusal's body in bounded form. They carry no service authorization: the URL's own
// query is the credential.

namespace pelmar::core {

// The number of bytes of a refusal's body that are kept, and the characters of them that
// reach the error message.
inline constexpr std::size_t kStorageErrorBodyBytes = 1024;
inline constexpr std::size_t kStorageErrorMessageChars = 200;
// How long a refusal's body may go without a piece.
inline constexpr Duration kStorageErrorPieceLimit = std::chrono::seconds(90);

inline constexpr std::string_view kStorageChecksumHeader = "x-amz-checksum-crc32";

// A storage request being built: the method, the URL exactly as the service presigned
// it, headers, and for a PUT the body. A URL that does not parse or has no host, and a
// header value that is not fit to send, do not fail here: the send fails with Network
// before anything goes out.
struct StorageRequest {
  const HttpClient* client = nullptr;  // the shared client; outlives the request
  HttpRequest request;
};

StorageRequest storage_request(const HttpClient& client, std::string method, std::string url);

// Adds the "x-amz-checksum-crc32" header with the checksum's Base64 text.
void set_checksum_header(StorageRequest& request, std::string checksum_text);

// What await_storage_response waits for and under which limits.
struct StorageWait {
  StorageRequest request;  // sent by the wait itself
  Duration limit{};
  const CancelFlag& cancel;
  std::string message;  // the Network text when `limit` passes without progress
  // Changes of this counter count as progress (an upload body raises it per piece and
  // per bandwidth wait); without it, only bytes moving on the connection do.
  const std::atomic<std::uint64_t>* activity = nullptr;
};

// Sends the request and answers once the status line and headers are in, the body not
// yet read. The wait is tested every 100 ms: a set flag ends it with Cancelled; `limit`
// without progress ends it with Network(`message`); a transport failure is Network with
// the client's text, and a body's own failure (a cancel, a short read) is returned as it
// is.
Result<HttpResponse> await_storage_response(StorageWait wait);

// The next piece of a response body, or nullopt at its end. `start` is the instant of
// the caller's last progress on the steady clock (the clock of every network wait):
// once `limit` has passed since then with no piece in, the read fails with
// Network(`message`). A set flag ends it with Cancelled within 100 ms; a failure of the
// body is Network with the client's text. The piece is valid until the response is next
// read or dropped.
Result<std::optional<std::string_view>> next_storage_body_chunk(MonoTime start, Duration limit,
                                                           HttpResponse& response,
                                                           const CancelFlag& cancel,
                                                           std::string_view message);

// The start of a refusal's body as text: at most its first 1,024 bytes are read (the
// rest never is), decoded with each invalid UTF-8 sequence as U+FFFD (so a character
// cut at byte 1,024 becomes one), then cut to 200 characters. Each piece may take up to
// 90 s (`message` is the Network text when one does not come); other failures are
// returned as they come.
Result<std::string> read_storage_error_body(HttpResponse response, const CancelFlag& cancel,
                                            std::string_view message);

// A storage answer outside 200 to 299 as the caller reports it: Api {status,
// `code_prefix` followed by the status number, the body as read_storage_error_body
// gives it}, or that reader's own failure (`body_message` being its timeout text).
CoreError storage_refusal(HttpResponse response, const CancelFlag& cancel,
                          std::string_view code_prefix, std::string_view body_message);

}  // namespace pelmar::core
