/*
 * Checks a link text step by step and returns either the decoded ReceiveLink or the refusal of the
 * first step that fails. Size, URL form, scheme and host come before the query is decoded.
 */
#include "receive_links.h"

#include "base/text.h"
#include "base/url.h"

namespace pelmar::app {
namespace {

// The value of the first pair named exactly `name`.
std::optional<std::string> first_value(
    const std::vector<std::pair<std::string, std::string>>& pairs, std::string_view name) {
  for (const auto& [key, value] : pairs) {
    if (key == name) return value;
  }
  return std::nullopt;
}

}  // namespace

std::variant<ReceiveLink, std::string> parse_receive_link(std::string_view text) {
  // Surrounding whitespace does not count towards the size limit.
  const std::string_view trimmed = core::trim_unicode_whitespace(text);
  // Measured before parsing, so an oversized text costs nothing more.
  if (trimmed.size() > kMaxReceiveLinkBytes) return std::string("deep link is too large");
  const core::Result<core::Url> url = core::Url::parse(trimmed);
  if (!url) return std::string("invalid pelmar app link");
  if (url->scheme() != "pelmar" || url->host_kind() == core::HostKind::None ||
      !core::ascii_iequals(url->host(), "receive")) {
    return std::string("unsupported pelmar app link");
  }
  const auto pairs = core::parse_form_urlencoded(url->query().value_or(""));
  // The first pair decides even when empty: link=&link=x is refused as missing.
  std::optional<std::string> link = first_value(pairs, "link");
  if (!link || core::trim_unicode_whitespace(*link).empty()) {
    return std::string("missing transfer link");
  }
  ReceiveLink receive{std::move(*link), std::nullopt};
  // An empty token counts as none.
  if (std::optional<std::string> token = first_value(pairs, "token"); token && !token->empty()) {
    // Measured after decoding, so %41 counts as one byte.
    if (token->size() > kMaxReceiveTokenBytes) return std::string("receive token is too large");
    receive.token = std::move(token);
  }
  return receive;
}

}  // namespace pelmar::app
