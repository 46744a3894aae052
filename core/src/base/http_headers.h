#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/curl_handles.h"
#include "base/result.h"

namespace pelmar::core {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// A field name: one or more token characters.
bool is_header_name(std::string_view name);
// A field value: no byte 0x00 to 0x08, 0x0A to 0x1F or 0x7F (tab and bytes above 0x7F
// are allowed).
bool is_header_value(std::string_view value);

// The refusal of the first header that is not fit to send, as Network for `url`.
Status check_request_headers(const HttpHeaders& headers, std::string_view url);

// The value of the first header named `name` (ASCII case ignored).
std::optional<std::string_view> find_header(const HttpHeaders& headers, std::string_view name);

// The headers in libcurl's list form. An empty value is sent as such rather than
// removing a header libcurl would add. With a body, "Expect: 100-continue" is
// suppressed: it would cost a round trip (or a second's wait) on every upload.
Result<CurlSlistPtr> curl_header_list(const HttpHeaders& headers, bool has_body);

}  // namespace pelmar::core
