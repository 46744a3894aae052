/*
 * Checks whether a presigned URL ties an upload to one CRC-32 text. check_crc32_binding gathers up
 * to three statements of the checksum, compares those present with the expected text, and then
 * asks for both the service's own field and a binding by the URL. The lookups in the URL go
 * through query_param, on which signed_headers builds; none of the functions keeps state between
 * calls.
 */
#include "upload/checksum_binding.h"

#include <algorithm>
#include <cstdint>

#include "base/crc32.h"
#include "base/text.h"
#include "base/url.h"

namespace pelmar::core {
namespace {

// Must stay in lower case: signed_headers lowers the names it returns, and the search among them
// is an exact comparison.
constexpr std::string_view kChecksumHeader = "x-amz-checksum-crc32";

std::string with_label(std::string_view text, std::string_view label) {
  return std::string(text) + std::string(label);
}

std::optional<std::string> required_checksum_header(
    const std::map<std::string, std::string>& required_headers) {
  for (const auto& [name, value] : required_headers) {
    if (ascii_iequals(name, kChecksumHeader)) return value;
  }
  return std::nullopt;
}

}  // namespace

Status check_crc32_binding(std::string_view url, const std::optional<std::string>& checksum_crc32,
                           const std::map<std::string, std::string>& required_headers,
                           std::string_view expected, std::string_view label) {
  const std::optional<std::string> header_value = required_checksum_header(required_headers);
  const std::optional<std::string> query_value = query_param(url, kChecksumHeader);
  bool bound_by_header = false;
  if (header_value) {
    // A header the URL was not signed with could be dropped or changed in transit.
    const std::optional<std::vector<std::string>> signed_names = signed_headers(url);
    bound_by_header = !signed_names || std::find(signed_names->begin(), signed_names->end(),
                                                 kChecksumHeader) != signed_names->end();
  }
  for (const std::optional<std::string>* candidate :
       {&checksum_crc32, &header_value, &query_value}) {
    if (!*candidate) continue;
    // A text that is no checksum at all is reported as such, not as a mismatch.
    if (Result<std::uint32_t> decoded = decode_crc32_text(**candidate); !decoded) {
      return std::move(decoded).error();
    }
    if (**candidate != expected) {
      return CoreError::other(with_label("signed CRC32 mismatch for ", label));
    }
  }
  // Tested after the loop, so a wrong value in a header or in the query is reported ahead of a
  // missing field.
  if (!checksum_crc32) {
    return CoreError::other(with_label("server omitted the CRC32 field for ", label));
  }
  // A matching field in the service's answer is not enough here, since it travels beside the URL
  // and is no part of it.
  if (!query_value && !bound_by_header) {
    return CoreError::other(
        with_label("presigned URL does not cryptographically bind CRC32 for ", label));
  }
  return ok_status();
}

std::optional<std::string> query_param(std::string_view url, std::string_view name) {
  const Result<Url> parsed = Url::parse(url);
  if (!parsed || !parsed->query()) return std::nullopt;
  for (auto& [key, value] : parse_form_urlencoded(*parsed->query())) {
    if (ascii_iequals(key, name)) return std::move(value);
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> signed_headers(std::string_view url) {
  const std::optional<std::string> value = query_param(url, "X-Amz-SignedHeaders");
  if (!value) return std::nullopt;
  std::vector<std::string> names;
  std::string_view rest = *value;
  // The last piece has no ";" after it, so find gives npos, substr takes the whole rest and the
  // loop ends. For example "host; X-Amz-Date;" yields "host" and "x-amz-date", and the empty tail
  // is dropped.
  for (;;) {
    const std::size_t end = rest.find(';');
    const std::string_view piece = trim_unicode_whitespace(rest.substr(0, end));
    if (!piece.empty()) names.push_back(ascii_lower(piece));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return names;
}

}  // namespace pelmar::core
