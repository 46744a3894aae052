/*
 * Checks parse_http_date against two tables: texts in three date forms with the instant each must
 * give, and texts that must yield an empty result. The expected instants come from std::chrono
 * calendar types or from an offset to one shared constant, so they do not rest on the parser under
 * test.
 */
#include "base/http_date.h"

#include <string>

#include <gtest/gtest.h>

namespace pelmar::core {
namespace {

using std::chrono::sys_seconds;

// 1994-11-06T08:49:37Z, a Sunday.
constexpr sys_seconds kExample{std::chrono::seconds(784111777)};

TEST(HttpDateTest, ReadsTheThreeForms) {
  struct Case {
    std::string name;
    std::string input;
    sys_seconds want;
  };
  // The last second of a day is written as the next midnight minus one second: 29 Feb 2024
  // 23:59:59 is 1 March 2024 minus 1 s. That also checks that the leap day is counted.
  const Case cases[] = {
      {"imf-fixdate", "Sun, 06 Nov 1994 08:49:37 GMT", kExample},
      {"rfc 850", "Sunday, 06-Nov-94 08:49:37 GMT", kExample},
      {"asctime, day padded with a blank", "Sun Nov  6 08:49:37 1994", kExample},
      {"asctime, two-digit day", "Wed Nov 16 08:49:37 1994", kExample + std::chrono::days(10)},
      {"rfc 850 year below 70 is this century", "Tuesday, 01-Jan-30 00:00:00 GMT",
       sys_seconds(std::chrono::sys_days(std::chrono::year(2030) / 1 / 1))},
      {"leap day", "Thu, 29 Feb 2024 23:59:59 GMT",
       sys_seconds(std::chrono::sys_days(std::chrono::year(2024) / 3 / 1)) -
           std::chrono::seconds(1)},
      {"the last year", "Fri, 31 Dec 9999 23:59:59 GMT",
       sys_seconds(std::chrono::sys_days(std::chrono::year(10000) / 1 / 1)) -
           std::chrono::seconds(1)},
      {"the epoch", "Thu, 01 Jan 1970 00:00:00 GMT", sys_seconds{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = parse_http_date(c.input);
    // A fatal check, because dereferencing an empty optional below would be undefined behaviour.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
  }
}

TEST(HttpDateTest, RefusesWhatIsNotExactlyOneValidDate) {
  struct Case {
    std::string name;
    std::string input;
  };
  // 6 November 1994 was a Sunday, so "Mon" contradicts its date. "Sat" is the weekday of 1 March
  // 2025, the day that 29 February would roll over to, so a weekday comparison after such a
  // rollover would not catch that row.
  const Case cases[] = {
      {"weekday of another day", "Mon, 06 Nov 1994 08:49:37 GMT"},
      {"long weekday in imf-fixdate", "Sunday, 06 Nov 1994 08:49:37 GMT"},
      {"short weekday in rfc 850", "Sun, 06-Nov-94 08:49:37 GMT"},
      {"before 1970", "Wed, 31 Dec 1969 23:59:59 GMT"},
      {"no such day", "Sat, 29 Feb 2025 00:00:00 GMT"},
      {"hour 24", "Sun, 06 Nov 1994 24:00:00 GMT"},
      {"second 60", "Sun, 06 Nov 1994 08:49:60 GMT"},
      {"other zone", "Sun, 06 Nov 1994 08:49:37 UTC"},
      {"lower-case month", "Sun, 06 nov 1994 08:49:37 GMT"},
      {"single-digit day in imf-fixdate", "Sun, 6 Nov 1994 08:49:37 GMT"},
      {"trailing text", "Sun, 06 Nov 1994 08:49:37 GMT "},
      {"asctime day not padded", "Sun Nov 6 08:49:37 1994"},
      {"a number", "120"},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parse_http_date(c.input).has_value());
  }
}

}  // namespace
}  // namespace pelmar::core
