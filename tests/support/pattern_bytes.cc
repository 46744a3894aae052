/*
 * Makes test data that a size and a seed reproduce exactly, and a checksum to compare it by.
 */
#include "support/pattern_bytes.h"

#include <zlib.h>

#include <cstdio>

namespace pelmar::core::testing {

std::string pattern_bytes(std::uint64_t size, std::uint32_t seed) {
  std::string bytes(size, '\0');
  // Seed 0 starts from x = 1; from 0 the shifts would yield only zeros.
  std::uint32_t x = seed * 2654435761u + 1;
  for (char& c : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return bytes;
}

std::string crc32_hex_of(std::string_view bytes) {
  const auto crc = static_cast<std::uint32_t>(
      crc32_z(0, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
  char text[9];
  std::snprintf(text, sizeof text, "%08x", crc);
  return text;
}

}  // namespace pelmar::core::testing
