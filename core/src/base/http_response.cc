#include "base/http_response.h"

#include <utility>

#include "base/http_exchange.h"

namespace pelmar::core {

HttpResponse::HttpResponse(std::unique_ptr<HttpExchange> exchange)
    : exchange_(std::move(exchange)) {}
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
  auto too_long = [cap] {
    return CoreError::other("server response body exceeds " + std::to_string(cap) + " bytes");
  };
  const auto announced = content_length();
  if (announced && *announced > cap) return too_long();
  std::string body;
  if (announced) body.reserve(*announced);
  for (;;) {
    auto piece =
        PELMAR_TRY(next_chunk(wait.no_progress_limit, wait.cancel, wait.no_progress_message));
    if (!piece) return body;
    if (body.size() + piece->size() > cap) return too_long();
    body += *piece;
  }
}

}  // namespace pelmar::core
