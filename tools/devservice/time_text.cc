/*
 * Converts time points to UTC text in three layouts and reads the signing date back, in whole
 * seconds.
 */
#include "time_text.h"

#include <ctime>

namespace pelmar::devservice {
namespace {

std::string format_utc(TimePoint t, const char* format) {
  const std::time_t seconds = Clock::to_time_t(t);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char buffer[64];
  // The result is 0 when the text does not fit; the longest layout here takes 29 characters.
  const std::size_t n = std::strftime(buffer, sizeof buffer, format, &parts);
  return std::string(buffer, n);
}

}  // namespace

std::string iso8601_text(TimePoint t) { return format_utc(t, "%Y-%m-%dT%H:%M:%SZ"); }

std::string amz_date_text(TimePoint t) { return format_utc(t, "%Y%m%dT%H%M%SZ"); }

std::optional<TimePoint> parse_amz_date(std::string_view text) {
  // Checked first because strptime alone also accepts fields with fewer digits.
  if (text.size() != 16 || text[8] != 'T' || text[15] != 'Z') return std::nullopt;
  std::tm parts{};
  const std::string copy(text);
  const char* end = strptime(copy.c_str(), "%Y%m%dT%H%M%SZ", &parts);
  if (end == nullptr || *end != '\0') return std::nullopt;
  // Reads the fields as UTC, where mktime would apply the local zone.
  return Clock::from_time_t(timegm(&parts));
}

// strftime's %a and %b follow the C locale, which the service never changes.
std::string http_date_text(TimePoint t) { return format_utc(t, "%a, %d %b %Y %H:%M:%S GMT"); }

}  // namespace pelmar::devservice
