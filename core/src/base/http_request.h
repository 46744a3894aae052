#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "base/cancel_flag.h"

namespace pelmar::core {

// Fills the front of `into` with the next bytes of a request body and answers how
// many it wrote; 0 ends the body. It is called on the sending thread whenever the
// connection can take more, and is never asked for more than the bytes still due.
// An error aborts the transfer at once and the send (or body read) returns it as it is.
using BodySource = std::function<Result<std::size_t>(std::span<char> into)>;

// A body produced while it is sent, exactly `length` bytes (the Content-Length). It
// cannot be sent twice, so a redirect that would repeat it is not followed. A source
// that ends early fails the request with Io "short read: sent {} of {} bytes".
struct StreamBody {
  std::uint64_t length = 0;
  BodySource source{};
};

// No body, a body held in memory (sent again on a redirect that keeps it), or a stream.
using HttpBody = std::variant<std::monostate, std::string, StreamBody>;

struct HttpRequest {
  std::string method = "GET";
  std::string url{};
  // Sent in this order after the client's own. A name must be a token and a value must
  // hold no control character other than tab; otherwise the send fails with Network
  // before anything is sent. The client adds User-Agent, and Accept "*/*" unless one
  // is given here.
  std::vector<std::pair<std::string, std::string>> headers{};
  HttpBody body{};
  // The body is read slowly (under a download bandwidth limit): the connection is read
  // in small pieces, each handed out on its own, so that it is read again within moments
  // instead of standing unread while one large read's worth is paid for.
  bool small_reads = false;
};

// How long a send may wait for the response's status line and headers (and a body
// read, see HttpResponse::read_to_end, for each piece). The wait is tested every
// 100 ms: a set `cancel` ends it with Cancelled; with a `no_progress_limit`, a time
// that long without a change of `activity` and without a byte moving in either
// direction ends it with Network(`no_progress_message`).
struct SendOptions {
  const CancelFlag* cancel = nullptr;
  std::optional<Duration> no_progress_limit{};
  std::string no_progress_message{};
  const std::atomic<std::uint64_t>* activity = nullptr;
};

}  // namespace pelmar::core
