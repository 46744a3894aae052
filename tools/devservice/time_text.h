#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace pelmar::devservice {

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;

// "2025-01-31T12:00:00Z": how the service writes every expiry in its answers.
std::string iso8601_text(TimePoint t);

// "20250131T120000Z": the signing date of a presigned URL.
std::string amz_date_text(TimePoint t);
std::optional<TimePoint> parse_amz_date(std::string_view text);

// "Fri, 31 Jan 2025 12:00:00 GMT" (IMF-fixdate), for Retry-After headers.
std::string http_date_text(TimePoint t);

}  // namespace pelmar::devservice
