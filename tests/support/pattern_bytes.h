#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pelmar::core::testing {

// Bytes that differ from offset to offset (xorshift from `seed`), so a misplaced,
// repeated or missing piece changes the CRC-32.
std::string pattern_bytes(std::uint64_t size, std::uint32_t seed);

// The CRC-32 of `bytes` as 8 lower-case hexadecimal digits, computed by zlib rather
// than by the code under test.
std::string crc32_hex_of(std::string_view bytes);

}  // namespace pelmar::core::testing
