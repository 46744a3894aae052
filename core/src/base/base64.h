#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace pelmar::core {

// Standard Base64 (RFC 4648 section 4) with "=" padding.
std::string base64_encode(std::string_view bytes);
std::string base64_encode(std::span<const std::uint8_t> bytes);

// Strict decoding of standard padded Base64: only the alphabet, padding exactly where
// the length needs it (and nowhere else), no white space, and the unused low bits of
// the last symbol zero, so each byte string has exactly one accepted text.
// Failures are `Other` with one of these texts ({b} the byte value in decimal, {i} its
// zero-based offset):
//   "Invalid symbol {b}, offset {i}."       a byte outside the alphabet, or after padding
//   "Invalid padding"                       padding missing, misplaced or too long
//   "Invalid input length"                  a lone symbol in the last group
//   "Invalid last symbol {b}, offset {i}."  the last symbol carries non-zero unused bits
Result<std::string> base64_decode(std::string_view text);

}  // namespace pelmar::core
