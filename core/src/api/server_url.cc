/*
 * Reduces a typed server address to an origin or a refusal text. The text is trimmed, given a
 * scheme if it lacks one and parsed; then transport, credentials and root path are checked in that
 * order, so the first failing check decides which refusal the user sees.
 */
#include "api/server_url.h"

#include "base/text.h"
#include "base/http_redirect.h"
#include "base/url.h"

namespace pelmar::core {

namespace {

// Looks at the authority as typed, not as parsed: "https://a?@b" parses as host "a"
// with a query, yet the user may have meant credentials for "b".
bool authority_has_at_sign(std::string_view text) {
  const std::size_t start = text.find("://") + 3;
  const std::size_t end = text.find('/', start);
  return text.substr(start, end == std::string_view::npos ? end : end - start).find('@') !=
         std::string_view::npos;
}

}  // namespace

std::string default_server_url() { return PELMAR_DEFAULT_SERVER_URL; }

ServerUrlResult normalize_server_url(std::string_view text) {
  const std::string_view trimmed = trim_unicode_whitespace(text);
  if (trimmed.empty()) return ServerUrlResult::accepted(default_server_url());

  // substr shortens itself to what is there, so a text under seven characters is compared without
  // harm.
  const bool has_http_scheme = ascii_iequals(trimmed.substr(0, 7), "http://") ||
                               ascii_iequals(trimmed.substr(0, 8), "https://");
  const std::string candidate =
      has_http_scheme ? std::string(trimmed) : "https://" + std::string(trimmed);

  const Result<Url> parsed = Url::parse(candidate);
  if (!parsed) return ServerUrlResult::refused("invalid server URL: " + parsed.error().text());
  const Url& url = *parsed;

  if (url.scheme() == "http" && !is_loopback_host(url)) {
    return ServerUrlResult::refused("server URLs require HTTPS outside this computer");
  }
  if (authority_has_at_sign(candidate) || !url.username().empty() || !url.password().empty()) {
    return ServerUrlResult::refused("server URL cannot include credentials");
  }
  if (url.path() != "/" || url.query() || url.fragment()) {
    return ServerUrlResult::refused("server URL must be a root origin");
  }
  return ServerUrlResult::accepted(url.origin());
}

}  // namespace pelmar::core
