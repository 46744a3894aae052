#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace pelmar::core {

// A URL as it may appear in a message: without user information, query and fragment,
// since presigned URLs carry their credentials in the query.
std::string url_for_display(std::string_view url);

// Network with the HTTP client's display text of a failure:
// "<what failed> for url (<url for display>): <detail>", without ": <detail>" when the
// detail is empty. For example "error sending request for url
// (https://host/path): Couldn't connect to server".
CoreError error_from_http(std::string_view what_failed, std::string_view url,
                          std::string_view detail);

}  // namespace pelmar::core
