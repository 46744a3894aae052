#pragma once

#include <string_view>

#include "base/json_source.h"
#include "base/result.h"

namespace pelmar::core {

// Both readers take exactly one JSON value (RFC 8259, UTF-8) with only white space
// around it, nested at most 128 deep. Failures are CoreError::Other with a message that
// ends " at line L column C" (bytes; column 0 before the first byte of a line).

// Any value into a DOM; of a key repeated in one object the last occurrence wins.
Result<Json> parse_json(std::string_view text);

// Strict reading: the value is checked for syntax first, then handed to `read` token by
// token, so record readers still see every repeated key and can report positions.
Status read_json_text(std::string_view text, const JsonReadFn& read);

}  // namespace pelmar::core
