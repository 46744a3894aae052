/*
 * Converts a release date-time to display text by reading fixed positions: 19 characters of date
 * and time, an optional fraction, then a mandatory offset that must end the text. digits_at and
 * expect check bounds themselves, so format_pub_date can probe every position of a short text
 * before judging any result. Values are printed as read, with no conversion between time zones.
 */
#include "update/pub_date.h"

#include <cstdio>
#include <optional>

namespace pelmar::update {
namespace {

core::CoreError invalid(std::string_view reason) {
  return core::CoreError::other("invalid value for `pub_date`: " + std::string(reason));
}

// Reads exactly `digits` decimal digits at `pos`.
std::optional<int> digits_at(std::string_view text, std::size_t pos, std::size_t digits) {
  // Callers ask for at most four digits, so value cannot overflow.
  if (pos + digits > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = pos; i < pos + digits; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

bool expect(std::string_view text, std::size_t pos, std::string_view any_of) {
  return pos < text.size() && any_of.find(text[pos]) != std::string_view::npos;
}

// month must be 1 to 12, because it indexes the table. By the leap rule 2000 has a 29 February and
// 1900 does not.
int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

core::Result<std::string> format_pub_date(std::string_view text) {
  const auto year = digits_at(text, 0, 4);
  const auto month = digits_at(text, 5, 2);
  const auto day = digits_at(text, 8, 2);
  const auto hour = digits_at(text, 11, 2);
  const auto minute = digits_at(text, 14, 2);
  const auto second = digits_at(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second || !expect(text, 4, "-") ||
      !expect(text, 7, "-") || !expect(text, 10, "Tt") || !expect(text, 13, ":") ||
      !expect(text, 16, ":")) {
    return invalid("the date-time does not have the form YYYY-MM-DDTHH:MM:SS");
  }
  // The month is tested before days_in_month is called; the short circuit keeps a month of 0 or 13
  // from indexing outside its table.
  if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month)) {
    return invalid("the date is out of range");
  }
  // A leap second, written as :60, is refused.
  if (*hour > 23 || *minute > 59 || *second > 59) return invalid("the time is out of range");

  std::size_t pos = 19;
  std::string fraction;
  // Without a fraction the string stays empty and the padding below reduces to "0". With ".120" it
  // becomes "120000000" and is then trimmed to "12".
  if (expect(text, pos, ".")) {
    ++pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') fraction += text[pos++];
    if (fraction.empty()) return invalid("the fraction of the second has no digits");
  }
  // Nanoseconds: digits beyond the ninth are dropped, trailing zeros removed.
  fraction.resize(9, '0');
  while (fraction.size() > 1 && fraction.back() == '0') fraction.pop_back();

  char sign = '+';
  int offset_hours = 0;
  int offset_minutes = 0;
  if (expect(text, pos, "Zz") && pos + 1 == text.size()) {
    pos = text.size();
  } else if (expect(text, pos, "+-") && pos + 6 == text.size() && expect(text, pos + 3, ":")) {
    // With the sign at pos, the hours start at pos + 1, the colon is at pos + 3 and the minutes
    // start at pos + 4, six characters in all.
    const auto h = digits_at(text, pos + 1, 2);
    const auto m = digits_at(text, pos + 4, 2);
    if (!h || !m) return invalid("the offset does not have the form +HH:MM");
    if (*h > 23 || *m > 59) return invalid("the offset is out of range");
    offset_hours = *h;
    offset_minutes = *m;
    // A zero offset keeps the plus sign, so "-00:00" is written as "+00:00:00".
    if (text[pos] == '-' && (offset_hours != 0 || offset_minutes != 0)) sign = '-';
  } else {
    return invalid("the offset is missing or malformed");
  }

  // The range checks and the nine-digit fraction bound the output at 39 characters plus the
  // terminator.
  char out[96];
  std::snprintf(out, sizeof out, "%04d-%02d-%02d %d:%02d:%02d.%s %c%02d:%02d:00", *year, *month,
                *day, *hour, *minute, *second, fraction.c_str(), sign, offset_hours,
                offset_minutes);
  return std::string(out);
}

}  // namespace pelmar::update
