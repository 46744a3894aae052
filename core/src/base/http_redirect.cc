/*
 * Decides whether a response leads to another request and what that request looks like.
 * plan_redirect first settles the method and body from the status, then checks the scheme the
 * Location names, resolves it with libcurl and parses the result. Only then does it compare the
 * target with the URL that answered, to refuse a downgrade or drop the authorization.
 */
#include "base/http_redirect.h"

#include "base/curl_handles.h"
#include "base/http_error.h"
#include "base/text.h"

namespace pelmar::core {
namespace {

bool is_redirect_status(std::uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Methods are compared case-sensitively. A PUT stays PUT after 302 but becomes GET after 303.
std::string method_after(std::uint16_t status, std::string_view method) {
  if (status == 303 && method != "HEAD") return "GET";
  if ((status == 301 || status == 302) && method == "POST") return "GET";
  return std::string(method);
}

// The scheme a reference names itself ("mailto" in "mailto:x"), lower-cased; empty for
// a relative reference.
std::string own_scheme(std::string_view reference) {
  const auto colon = reference.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  const std::string_view scheme = reference.substr(0, colon);
  auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!is_alpha(scheme.front())) return {};
  for (char c : scheme) {
    // A character outside the scheme alphabet before the colon means the colon belongs to a path
    // or query: "a/b:c" is relative.
    if (!is_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return {};
  }
  return ascii_lower(scheme);
}

std::optional<std::string> resolve(std::string_view base, std::string_view reference) {
  CurlUrlPtr url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, std::string(base).c_str(), 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_URL, std::string(reference).c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  char* text = nullptr;
  if (curl_url_get(url.get(), CURLUPART_URL, &text, 0) != CURLUE_OK) return std::nullopt;
  // The text belongs to libcurl, so the owner frees it once it is copied.
  return std::string(CurlStringPtr(text).get());
}

bool is_http_scheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

}  // namespace

bool is_loopback_host(const Url& url) {
  switch (url.host_kind()) {
    case HostKind::Domain: return url.host() == "localhost";
    case HostKind::Ipv4: return url.host().starts_with("127.");
    case HostKind::Ipv6: return url.host() == "[::1]";
    default: return false;
  }
}

Result<std::optional<RedirectStep>> plan_redirect(const RedirectContext& response) {
  if (!is_redirect_status(response.status) || !response.location) return std::nullopt;
  RedirectStep step;
  step.method = method_after(response.status, response.method);
  step.drop_body = step.method != response.method;
  // A stream stops only redirects that keep the body; a streamed PUT answered with 303 goes on as
  // GET.
  if (!step.drop_body && !response.body_replayable) return std::nullopt;

  auto refuse = [&](std::string_view reason) {
    return error_from_http("error following redirect", response.url, reason);
  };
  const std::string_view location = trim_unicode_whitespace(*response.location);
  const std::string scheme = own_scheme(location);
  // Tested before resolving so that "mailto:x" gets its own reason; a relative reference has no
  // scheme and passes.
  if (!scheme.empty() && !is_http_scheme(scheme)) {
    return refuse("redirect to a URL that is not http or https");
  }
  constexpr std::string_view kInvalidLocation = "invalid redirect location";
  const auto resolved = resolve(response.url, location);
  if (!resolved) return refuse(kInvalidLocation);
  const auto target = Url::parse(*resolved);
  if (!target || !is_http_scheme(target->scheme())) return refuse(kInvalidLocation);
  auto origin = Url::parse(response.url);
  if (origin && origin->scheme() == "https" && target->scheme() == "http" &&
      !is_loopback_host(*target)) {
    return refuse("redirect from https to http refused");
  }
  // If the answering URL does not parse, the origins cannot be compared and the authorization is
  // dropped.
  step.drop_authorization = !origin || origin->origin() != target->origin();
  step.url = *resolved;
  return std::optional<RedirectStep>(std::move(step));
}

}  // namespace pelmar::core
