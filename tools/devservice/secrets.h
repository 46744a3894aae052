#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace pelmar::devservice {

// Opaque random tokens and ids: the prefix, then 2 * `bytes` lower-case hex digits.
std::string random_token(std::string_view prefix, std::size_t bytes);

// `length` characters drawn uniformly from `alphabet`.
std::string random_text(std::string_view alphabet, std::size_t length);

// A salted one-way digest of a password, so that the service keeps no password in
// the clear, not even in memory.
class SecretDigest {
 public:
  static SecretDigest of(std::string_view secret);
  bool matches(std::string_view secret) const;

 private:
  SecretDigest() = default;

  std::array<unsigned char, 16> salt_{};
  std::array<unsigned char, 32> hash_{};
};

}  // namespace pelmar::devservice
