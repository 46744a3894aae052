#pragma once

#include <sodium/crypto_hash_sha256.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pelmar::core {

using Sha256Digest = std::array<std::uint8_t, 32>;

// Incremental SHA-256 for digests taken over several pieces.
class Sha256 {
 public:
  Sha256();

  void update(const void* data, std::size_t size);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }

  // The digest of everything given so far; the hasher stays usable.
  Sha256Digest digest() const;
  // The same as 64 lower-case hex digits.
  std::string hex_digest() const;

 private:
  crypto_hash_sha256_state state_;
};

Sha256Digest sha256(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);

}  // namespace pelmar::core
