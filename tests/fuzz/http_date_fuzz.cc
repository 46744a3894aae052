// HTTP dates and the back-off a 429 answer announces. The input is the Retry-After
// value, then (after the first line feed) the answer's body. A date that reads lies in
// 1970..9999 and its IMF-fixdate reads back as the same second; the back-off always
// lies within 1 s .. 3,600 s, for any clock between 1970 and 2200.
#include <array>
#include <chrono>
#include <cstring>

#include "api/service_request.h"
#include "base/http_date.h"
#include "fuzz_check.h"

namespace {

using namespace pelmar;
using namespace std::chrono;

std::string two_digits(unsigned value) {
  return {static_cast<char>('0' + value / 10), static_cast<char>('0' + value % 10)};
}

std::string imf_fixdate(sys_seconds time) {
  static constexpr std::array<const char*, 7> kWeekdays = {"Sun", "Mon", "Tue", "Wed",
                                                           "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const sys_days day = floor<days>(time);
  const year_month_day date{day};
  const hh_mm_ss clock{time - day};
  return std::string(kWeekdays[weekday(day).c_encoding()]) + ", " +
         two_digits(static_cast<unsigned>(date.day())) + " " +
         kMonths[static_cast<unsigned>(date.month()) - 1] + " " +
         std::to_string(static_cast<int>(date.year())) + " " +
         two_digits(static_cast<unsigned>(clock.hours().count())) + ":" +
         two_digits(static_cast<unsigned>(clock.minutes().count())) + ":" +
         two_digits(static_cast<unsigned>(clock.seconds().count())) + " GMT";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  const std::size_t line_end = text.find('\n');
  const std::string_view header = text.substr(0, line_end);
  const std::string_view body =
      line_end == std::string_view::npos ? std::string_view() : text.substr(line_end + 1);

  if (const std::optional<sys_seconds> date = core::parse_http_date(header)) {
    PELMAR_FUZZ_CHECK(*date >= sys_days(1970y / January / 1));
    PELMAR_FUZZ_CHECK(*date < sys_days(10000y / January / 1));
    PELMAR_FUZZ_CHECK(core::parse_http_date(imf_fixdate(*date)) == date);
  }

  // The clock: the input's length and its first bytes, spread over 1970..2200.
  std::uint64_t seed = size;
  std::memcpy(&seed, data, std::min<std::size_t>(size, sizeof seed));
  const auto span = duration_cast<nanoseconds>(sys_days(2200y / January / 1).time_since_epoch());
  const core::WallTime now{nanoseconds(static_cast<std::int64_t>(
      seed % static_cast<std::uint64_t>(span.count())))};
  const core::Duration delay = core::retry_after_delay(std::string(header), body, now);
  PELMAR_FUZZ_CHECK(delay >= seconds(1) && delay <= seconds(3600));
  PELMAR_FUZZ_CHECK(core::retry_after_delay(std::nullopt, body, now) >= seconds(1));
  return 0;
}
