#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace pelmar::update {

// Reads an RFC 3339 date-time ("2025-12-31T23:59:59.120+02:00") and writes it in the
// page's form, keeping its offset: "2025-12-31 23:59:59.12 +02:00:00" (hour without a
// leading zero, the fraction without trailing zeros but at least one digit, the offset
// as sign, hours, minutes and seconds). A text that is not one fails with Other
// "invalid value for `pub_date`: {reason}".
core::Result<std::string> format_pub_date(std::string_view rfc3339);

}  // namespace pelmar::update
