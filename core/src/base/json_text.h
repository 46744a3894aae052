#pragma once

#include <cstddef>
#include <limits>
#include <string_view>

#include "base/json_source.h"
#include "base/result.h"

namespace pelmar::core {

// Both readers take exactly one JSON value (RFC 8259, UTF-8) with only white space
// around it, nested at most 128 deep. Failures are CoreError::Other with a message that
// ends " at line L column C" (bytes; column 0 before the first byte of a line).

// A reader may also be given a ceiling on the count of values (every scalar, array and
// object counts one; keys do not): text beyond it fails with "more than {N} JSON values"
// before its values take memory, so outside input that is small in bytes but dense in
// values ("[[],[],...]") cannot cost many times its size.
inline constexpr std::size_t kNoJsonValueLimit = std::numeric_limits<std::size_t>::max();

// Any value into a DOM; of a key repeated in one object the last occurrence wins.
Result<Json> parse_json(std::string_view text, std::size_t max_values = kNoJsonValueLimit);

// Strict reading: the value is checked for syntax first, then handed to `read` token by
// token, so record readers still see every repeated key and can report positions.
Status read_json_text(std::string_view text, const JsonReadFn& read,
                      std::size_t max_values = kNoJsonValueLimit);

}  // namespace pelmar::core
