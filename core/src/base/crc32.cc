#include "base/crc32.h"

#include <isa-l/crc.h>
#include <zlib.h>

#include <array>

#include "base/base64.h"
#include "base/text.h"

namespace pelmar::core {
namespace {

constexpr std::string_view kServerCrcError = "invalid CRC32 checksum from server: ";

}  // namespace

// Every uploaded byte is summed twice on the way out and every downloaded byte twice on
// the way in, so the kernel matters: ISA-L picks the widest carry-less multiply the CPU
// has (about ten times zlib's table kernel, three times a 128-bit one). zlib keeps the
// combination, which ISA-L lacks.
void Crc32::update(const void* data, std::size_t size) {
  crc_ = crc32_gzip_refl(crc_, static_cast<const unsigned char*>(data), size);
}

std::uint32_t crc32_of(std::string_view bytes) {
  Crc32 crc;
  crc.update(bytes);
  return crc.value();
}

std::uint32_t crc32_combine(std::uint32_t crc_a, std::uint32_t crc_b, std::uint64_t len_b) {
  return static_cast<std::uint32_t>(crc32_combine64(crc_a, crc_b, static_cast<z_off64_t>(len_b)));
}

std::string crc32_hex(std::uint32_t crc) {
  constexpr char kHexDigits[] = "0123456789abcdef";
  std::string out(8, '0');
  for (int i = 7; i >= 0; --i, crc >>= 4) out[i] = kHexDigits[crc & 0xF];
  return out;
}

std::string crc32_base64(std::uint32_t crc) {
  const std::array<std::uint8_t, 4> big_endian = {
      static_cast<std::uint8_t>(crc >> 24), static_cast<std::uint8_t>(crc >> 16),
      static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc)};
  return base64_encode(big_endian);
}

Result<std::uint32_t> decode_crc32_text(std::string_view text) {
  Result<std::string> bytes = base64_decode(trim_unicode_whitespace(text));
  if (!bytes) return CoreError::other(std::string(kServerCrcError) + bytes.error().text());
  if (bytes->size() != 4) {
    return CoreError::other(std::string(kServerCrcError) + "expected four bytes");
  }
  std::uint32_t crc = 0;
  for (char b : *bytes) crc = crc << 8 | static_cast<std::uint8_t>(b);
  return crc;
}

}  // namespace pelmar::core
