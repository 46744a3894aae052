/*
 * Presents a finished header exchange as a response whose body is pulled piece by piece. Status,
 * headers and URL are read straight from the owned exchange. Body reads build on each other:
 * read_to_end collects what read_each hands it, and read_each enforces the cap while looping over
 * next_chunk.
 */
#include "base/http_response.h"

#include <utility>

#include "base/http_exchange.h"

namespace pelmar::core {

HttpResponse::HttpResponse(std::unique_ptr<HttpExchange> exchange)
    : exchange_(std::move(exchange)) {}
// The moves and destructor are defined here because destroying the exchange needs its full type,
// which the header only forward-declares.
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
HttpResponse::~HttpResponse() = default;

std::uint16_t HttpResponse::status() const { return exchange_->status(); }

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  return find_header(exchange_->headers(), name);
}

std::optional<std::uint64_t> HttpResponse::content_length() const {
  return exchange_->content_length();
}

const std::string& HttpResponse::effective_url() const { return exchange_->request().url; }

Result<std::optional<std::string_view>> HttpResponse::next_chunk(std::optional<Duration> piece_limit,
                                                            const CancelFlag* cancel,
                                                            std::string_view timeout_message) {
  return exchange_->next_chunk(
      NetworkWatch{.cancel = cancel, .limit = piece_limit, .message = timeout_message});
}

Result<std::string> HttpResponse::read_to_end(std::uint64_t cap, const SendOptions& wait) {
  std::string body;
  // Reserves only within the cap, so a huge announced length allocates nothing before read_each
  // refuses it.
  if (const auto announced = content_length(); announced && *announced <= cap) {
    body.reserve(*announced);
  }
  PELMAR_CHECK(read_each(
      cap,
      [&body](std::string_view piece) {
        body += piece;
        return ok_status();
      },
      wait));
  return body;
}

Status HttpResponse::read_each(std::uint64_t cap,
                               const std::function<Status(std::string_view)>& sink,
                               const SendOptions& wait) {
  auto too_long = [cap] {
    return CoreError::other("server response body exceeds " + std::to_string(cap) + " bytes");
  };
  const auto announced = content_length();
  if (announced && *announced > cap) return too_long();
  std::uint64_t read = 0;
  for (;;) {
    auto piece =
        PELMAR_TRY(next_chunk(wait.no_progress_limit, wait.cancel, wait.no_progress_message));
    if (!piece) return ok_status();
    // Counted even after the announced length passed, since there may be none. With a cap of 10,
    // pieces of 6 and 5 bytes give the sink the first and fail on the second.
    if (read + piece->size() > cap) return too_long();
    read += piece->size();
    PELMAR_CHECK(sink(*piece));
  }
}

}  // namespace pelmar::core
