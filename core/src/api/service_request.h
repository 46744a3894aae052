#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/answer_secrets.h"
#include "api/api_client.h"
#include "base/cancel_flag.h"
#include "base/clock.h"
#include "base/http_request.h"
#include "base/http_response.h"
#include "base/json.h"
#include "base/result.h"

namespace pelmar::core {

enum class HttpMethod { Get, Post, Delete };

inline constexpr std::uint64_t kSuccessBodyCap = 64ull * 1024 * 1024;
inline constexpr std::uint64_t kErrorBodyCap = 1024ull * 1024;
// The most JSON values a 2xx answer may hold. A manifest page of a thousand files is
// about 20,000 values and an incoming page of a hundred packages of a thousand files
// about 500,000; two million is far above any real answer, and it keeps what reading
// costs to a few hundred megabytes where 64 MiB of "[]," would otherwise take gigabytes.
inline constexpr std::size_t kMaxAnswerValues = 2'000'000;

// The Network text of a service request that went the client's no-progress limit
// without a byte moving, waiting for the answer or reading it.
inline constexpr std::string_view kServiceNoProgressMessage = "service response timed out";

// How a service request waits: `cancel` (the calling task's flag) is tested every
// 100 ms while the headers and each piece of the body are awaited and ends the request
// with Cancelled; nullptr outside a task, and for the requests that must run to their
// end once sent (transfer creation, finalize, a token refresh, the clean-up after a
// stop). Every request, cancellable or not, fails with Network
// kServiceNoProgressMessage after the client's no_progress_limit without a byte.
SendOptions service_wait(const ApiClient& client, const CancelFlag* cancel);

// One attempt at one endpoint: no retry, no token refresh. Returns the 2xx body, or
// the failure: an invalid stored server address, a transport failure, a cancel or a
// stall (service_wait), a body over its cap, or the error answer read by
// api_error_from_body. A 429 on the upload initialisation also pushes out the shared
// upload back-off.
struct ServiceAnswer {
  std::uint16_t status = 0;
  std::string body;
};
Result<ServiceAnswer> send_service_request(ApiClient& client, const CancelFlag* cancel,
                                           HttpMethod method, std::string_view path,
                                           const std::optional<std::string>& bearer,
                                           const std::optional<Json>& body);

// "unexpected response from {path}: {reader message} (body: {first 300 bytes})", the
// excerpt left out for answers that carry secrets.
CoreError unexpected_response(std::string_view path, std::string_view reader_message,
                              std::string_view body, bool carries_secrets);

// The service request: sends, then reads a 2xx body into T (a declared record, or Json
// for a free value); a body of more than `max_values` values (kMaxAnswerValues; tests
// give less) is an unexpected response.
template <class T>
Result<T> request_json(ApiClient& client, const CancelFlag* cancel, HttpMethod method,
                       std::string_view path, const std::optional<std::string>& bearer,
                       const std::optional<Json>& body = std::nullopt,
                       std::size_t max_values = kMaxAnswerValues) {
  auto answer = PELMAR_TRY(send_service_request(client, cancel, method, path, bearer, body));
  auto parsed = read_record<T>(std::string_view(answer.body), max_values);
  if (!parsed) {
    return unexpected_response(path, parsed.error().text(), answer.body, kAnswerCarriesSecrets<T>);
  }
  return std::move(parsed).value();
}

// The configured server address, or Other "invalid server URL: {}" when the stored
// address was refused at start.
Result<std::string> base_url(ApiClient& client);

// The whole body under `cap`: Other "server response body exceeds {cap} bytes". Each
// piece is awaited under `wait`.
Result<std::string> read_body_capped(HttpResponse& response, std::uint64_t cap,
                                     const SendOptions& wait);

// An error answer as a CoreError (Unauthenticated for 401 "SIGN_IN_REQUIRED").
CoreError api_error_from_body(std::uint16_t status, std::string_view body);

// The back-off a 429 answer announces: Retry-After seconds or HTTP date, else the
// body's retryAfterSeconds, else 60 s; clamped to 1 s .. 3,600 s.
Duration retry_after_delay(const std::optional<std::string>& header, std::string_view body,
                           WallTime now);

// One control-diagnostic line on standard error when PELMAR_UPLOAD_DIAGNOSTICS is "1".
void log_control_diagnostic(std::string_view segment, Duration elapsed, std::uint16_t status);

}  // namespace pelmar::core
