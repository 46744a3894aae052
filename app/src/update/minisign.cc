/*
 * Checks a detached minisign signature by unwrapping two Base64 texts into lines and fixed-size
 * binary records, then verifying two Ed25519 signatures with libsodium. decode_file removes the
 * outer Base64, lines_of splits the text, and decode_record decodes the inner Base64 of a single
 * line. Format, algorithm and key id are compared before the data file is read, so a mismatch
 * costs no hashing. Success is returned only after both the data's signature and the global
 * signature hold.
 */
#include "update/minisign.h"

#include <sodium.h>
#include <unistd.h>

#include <cerrno>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/sodium_init.h"

namespace pelmar::update {
namespace {

constexpr std::size_t kKeyIdBytes = 8;
// Two algorithm letters, the key id and the Ed25519 key: 2 + 8 + 32 = 42 bytes.
constexpr std::size_t kKeyRecordBytes = 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES;
// The same header before a 64-byte signature: 2 + 8 + 64 = 74 bytes.
constexpr std::size_t kSignatureRecordBytes = 2 + kKeyIdBytes + crypto_sign_BYTES;
constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

core::CoreError fail(std::string_view text) { return core::CoreError::other(std::string(text)); }
core::CoreError bad_encoding() { return fail("Invalid encoding in minisign data"); }

// The lines of a minisign file; a final line break is optional, "\r\n" counts as one.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into the caller's text, which must outlive them; verify_minisign keeps each
  // decoded file in a named local for this. Empty lines count: "a\r\nb\n" gives two lines, but
  // "a\nb\n\n" gives three and would fail the line-count test for a key file.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

core::Result<std::string> decode_record(std::string_view line, std::size_t size) {
  auto bytes = core::base64_decode(line);
  // The exact size is what lets verify_minisign cut records at fixed offsets and hand libsodium
  // pointers without lengths.
  if (!bytes || bytes->size() != size) return bad_encoding();
  return std::move(bytes).value();
}

core::Result<std::string> decode_file(std::string_view b64, std::string_view what) {
  auto text = core::base64_decode(b64);
  if (!text) {
    return fail("failed to decode base64 " + std::string(what) + ": " + text.error().text());
  }
  return std::move(text).value();
}

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

using Digest = std::array<unsigned char, crypto_generichash_BYTES_MAX>;

// BLAKE2b-512 of the file's whole content, read in pieces from its start.
core::Result<Digest> blake2b_of_file(int fd) {
  crypto_generichash_state state;
  // A null key of length 0 selects plain, unkeyed hashing; the output length must match the one
  // given to crypto_generichash_final.
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::array<unsigned char, 64 * 1024> buffer{};
  for (off_t offset = 0;;) {
    // pread takes its own offset, so hashing starts at byte 0 wherever the descriptor's position
    // stands and leaves that position unchanged. A short read is fine, since only the bytes
    // received are hashed and skipped.
    const ssize_t got = ::pread(fd, buffer.data(), buffer.size(), offset);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      return core::error_from_io("failed to read the update: " + core::os_error_text(errno));
    }
    if (got == 0) break;
    crypto_generichash_update(&state, buffer.data(), static_cast<unsigned long long>(got));
    offset += got;
  }
  Digest digest{};
  crypto_generichash_final(&state, digest.data(), digest.size());
  return digest;
}

}  // namespace

core::Status verify_minisign(std::string_view public_key_b64, std::string_view signature_b64,
                             int data_fd) {
  core::ensure_sodium_initialized();
  const std::string key_file = PELMAR_TRY(decode_file(public_key_b64, "public key"));
  const std::vector<std::string_view> key_lines = lines_of(key_file);
  if (key_lines.size() != 2 || !key_lines[0].starts_with(kUntrusted)) return bad_encoding();
  const std::string key = PELMAR_TRY(decode_record(key_lines[1], kKeyRecordBytes));
  if (key.substr(0, 2) != "Ed") return fail("Unexpected signature algorithm");

  const std::string sig_file = PELMAR_TRY(decode_file(signature_b64, "signature"));
  const std::vector<std::string_view> sig_lines = lines_of(sig_file);
  // Only the prefix of the untrusted comment is tested. Neither signature covers its text, so
  // nothing may depend on it.
  if (sig_lines.size() != 4 || !sig_lines[0].starts_with(kUntrusted) ||
      !sig_lines[2].starts_with(kTrusted)) {
    return bad_encoding();
  }
  const std::string sig = PELMAR_TRY(decode_record(sig_lines[1], kSignatureRecordBytes));
  const std::string global = PELMAR_TRY(decode_record(sig_lines[3], crypto_sign_BYTES));
  const std::string_view algorithm = std::string_view(sig).substr(0, 2);
  // The case of the second letter matters: "Ed" marks a signature over the raw data, "ED" one over
  // its hash. The key record carries "Ed" even when the signature is "ED".
  if (algorithm == "Ed") {
    return fail("This signature algorithm is not supported by this implementation");
  }
  if (algorithm != "ED") return fail("Unexpected signature algorithm");
  // Compares bytes 2 to 9 of both records. A matching id proves nothing by itself; it gives a
  // clearer error than a failed signature would.
  if (sig.compare(2, kKeyIdBytes, key, 2, kKeyIdBytes) != 0) {
    return fail("The signature was created with a different key than the one provided");
  }

  const std::string_view signature = std::string_view(sig).substr(2 + kKeyIdBytes);
  const std::string_view public_key = std::string_view(key).substr(2 + kKeyIdBytes);
  const Digest digest = PELMAR_TRY(blake2b_of_file(data_fd));
  // The signed message is the 64-byte digest, not the file's content.
  if (crypto_sign_verify_detached(bytes(signature), digest.data(), digest.size(),
                                  bytes(public_key)) != 0) {
    return fail("The signature verification failed");
  }
  // The trusted comment is bound to the signature by the global signature.
  std::string signed_comment(signature);
  // The prefix is left out of the signed bytes: for "trusted comment: v2" the message is the 64
  // signature bytes followed by "v2", 66 bytes in all.
  signed_comment += sig_lines[2].substr(kTrusted.size());
  if (crypto_sign_verify_detached(bytes(global), bytes(signed_comment), signed_comment.size(),
                                  bytes(public_key)) != 0) {
    return fail("The signature verification failed");
  }
  return core::ok_status();
}

}  // namespace pelmar::update
