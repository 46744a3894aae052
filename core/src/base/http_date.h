#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace pelmar::core {

// Reads an HTTP date in any of its three forms: IMF-fixdate
// ("Sun, 06 Nov 1994 08:49:37 GMT"), the obsolete RFC 850 form
// ("Sunday, 06-Nov-94 08:49:37 GMT"; a two-digit year below 70 is 20yy, else 19yy) and
// the asctime form ("Sun Nov  6 08:49:37 1994"). The text must be exactly one date,
// with no surrounding white space; the year must lie in 1970..9999, every field must
// be in range and the weekday must be the date's own. Anything else is nullopt.
// Whole seconds, since a nanosecond time point cannot reach the year 9999.
std::optional<std::chrono::sys_seconds> parse_http_date(std::string_view text);

}  // namespace pelmar::core
