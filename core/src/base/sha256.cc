/*
 * Wraps libsodium's incremental SHA-256: the constructor prepares the state, update() feeds it and
 * digest() reads a result. The free functions run that sequence over a single piece of input.
 */
#include "base/sha256.h"

#include <sodium.h>

#include "base/sodium_init.h"

namespace pelmar::core {

Sha256::Sha256() {
  // Comes before the first libsodium call, as sodium_init.h demands of its users.
  ensure_sodium_initialized();
  crypto_hash_sha256_init(&state_);
}

void Sha256::update(const void* data, std::size_t size) {
  crypto_hash_sha256_update(&state_, static_cast<const unsigned char*>(data), size);
}

Sha256Digest Sha256::digest() const {
  // Finishing consumes the state, so finish a copy.
  crypto_hash_sha256_state finishing = state_;
  Sha256Digest out{};
  crypto_hash_sha256_final(&finishing, out.data());
  return out;
}

std::string Sha256::hex_digest() const {
  const Sha256Digest d = digest();
  // For the 32-byte digest this is 2 * 32 + 1 = 65 characters, of which the returned string takes
  // 64.
  std::array<char, 2 * d.size() + 1> hex{};  // sodium_bin2hex writes a terminating NUL
  sodium_bin2hex(hex.data(), hex.size(), d.data(), d.size());
  return std::string(hex.data(), 2 * d.size());
}

Sha256Digest sha256(std::string_view bytes) {
  Sha256 hasher;
  hasher.update(bytes);
  return hasher.digest();
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 hasher;
  hasher.update(bytes);
  return hasher.hex_digest();
}

}  // namespace pelmar::core
