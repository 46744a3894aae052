#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelmar::core {

using UuidBytes = std::array<std::uint8_t, 16>;

// A fresh random (version 4) UUID in its 36-character lower-case hyphenated form,
// e.g. "0f8c2a6e-4b1d-4c3a-9e57-2d6b0a9c1f33".
std::string new_uuid_v4();

// The 16 bytes of a UUID written in any common notation: hyphenated 8-4-4-4-12,
// 32 hex digits, the hyphenated form in braces, or "urn:uuid:" and the hyphenated
// form. Hex digits in either case; any version. Nothing else (no white space).
std::optional<UuidBytes> parse_uuid(std::string_view text);

// True only for the hyphenated 8-4-4-4-12 form, hex digits in either case; the
// 32-digit, braced and URN notations are refused. Any version passes.
bool is_canonical_uuid(std::string_view text);

}  // namespace pelmar::core
