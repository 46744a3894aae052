/*
 * Checks request headers character by character, looks headers up by name and turns them into
 * libcurl's list form. The steps are separate: curl_header_list joins names and values as it finds
 * them, so check_request_headers has to run first to keep a line break out of a list line.
 */
#include "base/http_headers.h"

#include <algorithm>

#include "base/http_error.h"
#include "base/text.h"

namespace pelmar::core {
namespace {

bool is_token_char(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Taking an unsigned char matters: a byte such as 0xC3 is negative as a signed char and would
// count as below 0x20.
bool is_refused_value_char(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

}  // namespace

bool is_header_name(std::string_view name) {
  return !name.empty() &&
         std::all_of(name.begin(), name.end(), [](char c) { return is_token_char(c); });
}

bool is_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) { return is_refused_value_char(c); });
}

Status check_request_headers(const HttpHeaders& headers, std::string_view url) {
  for (const auto& [name, value] : headers) {
    if (!is_header_name(name)) {
      return error_from_http("error building request", url, "invalid header name");
    }
    if (!is_header_value(value)) {
      return error_from_http("error building request", url, "invalid value for header " + name);
    }
  }
  return ok_status();
}

std::optional<std::string_view> find_header(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (ascii_iequals(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

Result<CurlSlistPtr> curl_header_list(const HttpHeaders& headers, bool has_body) {
  std::vector<std::string> lines;
  for (const auto& [name, value] : headers) {
    // "Name;" is libcurl's spelling of a header with an empty value.
    lines.push_back(value.empty() ? name + ";" : name + ": " + value);
  }
  // A name with a bare colon makes libcurl leave out its own header; an Expect given by the caller
  // stays.
  if (has_body && !find_header(headers, "Expect")) lines.push_back("Expect:");
  CurlSlistPtr list;
  for (const std::string& line : lines) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    // A failed append leaves the old list intact and still owned by `list`, which frees it on
    // return.
    if (grown == nullptr) return CoreError::other("out of memory while building request headers");
    list.release();  // `grown` is the same list, now one longer
    list.reset(grown);
  }
  return list;
}

}  // namespace pelmar::core
