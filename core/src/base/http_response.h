#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/cancel_flag.h"
#include "base/clock.h"
#include "base/http_request.h"
#include "base/result.h"

namespace pelmar::core {

class HttpExchange;

// A response whose status line and headers are in and whose body is read on demand,
// on the calling thread. At most a few MiB of the body are held at a time: reading
// from the network waits while the caller is behind. Dropping the response before its
// end aborts the transfer. Movable; not for use by two threads at once.
class HttpResponse {
 public:
  explicit HttpResponse(std::unique_ptr<HttpExchange> exchange);
  HttpResponse(HttpResponse&&) noexcept;
  HttpResponse& operator=(HttpResponse&&) noexcept;
  ~HttpResponse();

  std::uint16_t status() const;
  // The first value of the header `name` (ASCII case ignored), without surrounding
  // white space.
  std::optional<std::string_view> header(std::string_view name) const;
  // The body length the response announces, when it announces one.
  std::optional<std::uint64_t> content_length() const;
  // The URL that answered, after redirects.
  const std::string& effective_url() const;

  // The next piece of the body, or nullopt at its end. The piece is valid until the
  // response is next read or dropped. The wait is tested every 100 ms: a set `cancel`
  // ends it with Cancelled; `piece_limit` without a byte arriving ends it with
  // Network(`timeout_message`). A transport failure is Network "error reading response
  // body for url (...): ...".
  Result<std::optional<std::string_view>> next_chunk(std::optional<Duration> piece_limit = std::nullopt,
                                                const CancelFlag* cancel = nullptr,
                                                std::string_view timeout_message = {});

  // The whole body, refused with Other "server response body exceeds {cap} bytes" when
  // longer than `cap` (exactly `cap` is fine). An announced length over the cap is
  // refused before any byte is read. Each piece is awaited under `wait`: its `cancel`
  // ends the read with Cancelled, its `no_progress_limit` without a byte arriving with
  // Network(`no_progress_message`); its `activity` is not consulted.
  Result<std::string> read_to_end(std::uint64_t cap, const SendOptions& wait = {});

  // The same read with each piece handed to `sink` as it arrives instead of kept, so a
  // large body never sits in memory; an error of the sink ends the read with it.
  Status read_each(std::uint64_t cap, const std::function<Status(std::string_view)>& sink,
                   const SendOptions& wait = {});

 private:
  std::unique_ptr<HttpExchange> exchange_;
};

}  // namespace pelmar::core
