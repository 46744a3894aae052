#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/url.h"

namespace pelmar::core {

// A response that may redirect the request that got it.
struct RedirectContext {
  std::string_view url;         // the URL that answered
  std::string_view method;      // the method it was sent with
  bool body_replayable = true;  // no body, or one held in memory
  std::uint16_t status = 0;
  std::optional<std::string_view> location{};
};

// The next request of a followed redirect.
struct RedirectStep {
  std::string url{};
  std::string method{};
  bool drop_body = false;           // the method became GET or HEAD
  bool drop_authorization = false;  // the target is another origin
};

// The loopback host: localhost, 127.0.0.0/8 or ::1.
bool is_loopback_host(const Url& url);

// The redirect rules of the client. 301, 302, 303, 307 and 308 with a Location are
// followed, the Location resolved against the URL that answered; 303 turns the method
// into GET (HEAD stays HEAD) and 301/302 turn POST into GET, dropping the body.
// Answers nullopt when the response is final: no redirect status, no Location, or a
// streamed body that would have to be sent again. Fails with Network "error following
// redirect for url (...): <reason>" when the target is not an http or https URL, or
// leads from https to http off the loopback host.
Result<std::optional<RedirectStep>> plan_redirect(const RedirectContext& response);

}  // namespace pelmar::core
