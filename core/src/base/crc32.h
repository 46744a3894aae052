#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace pelmar::core {

// CRC-32 in its ISO-HDLC form (the one of zlib, gzip and PNG): crc32_of("123456789")
// is 0xcbf43926.
class Crc32 {
 public:
  void update(const void* data, std::size_t size);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  std::uint32_t value() const { return crc_; }

 private:
  std::uint32_t crc_ = 0;
};

std::uint32_t crc32_of(std::string_view bytes);

// The CRC-32 of A followed by B, from the CRC-32 of A, that of B and B's length.
std::uint32_t crc32_combine(std::uint32_t crc_a, std::uint32_t crc_b, std::uint64_t len_b);

// A whole file's CRC-32 on the wire: exactly 8 lower-case hex digits, leading zeros kept.
std::string crc32_hex(std::uint32_t crc);

// A part's CRC-32 on the wire: padded standard Base64 of the four big-endian bytes,
// always 8 characters.
std::string crc32_base64(std::uint32_t crc);

// Reads the Base64 form sent by the service, after trimming Unicode white space.
// Failures are `Other` "invalid CRC32 checksum from server: {}" with the Base64
// decoder's text, or "invalid CRC32 checksum from server: expected four bytes".
Result<std::uint32_t> decode_crc32_text(std::string_view text);

}  // namespace pelmar::core
