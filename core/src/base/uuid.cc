/*
 * Creates random UUIDs as text and reads UUID text back into 16 bytes. parse_uuid tells the
 * notations apart by total length, takes off braces or prefix and hands the rest to parse_digits,
 * which relies on that length and does no bounds checks. new_uuid_v4 has libsodium initialised
 * before it draws its random bytes.
 */
#include "base/uuid.h"

#include <sodium.h>

#include "base/sodium_init.h"
#include "base/text.h"

namespace pelmar::core {
namespace {

constexpr std::size_t kHyphenatedLength = 36;
constexpr std::string_view kUrnPrefix = "urn:uuid:";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 32 hex digits, with a hyphen required after the 8th, 12th, 16th and 20th digit
// when `hyphenated`.
std::optional<UuidBytes> parse_digits(std::string_view text, bool hyphenated) {
  UuidBytes bytes{};
  std::size_t pos = 0;
  for (std::size_t digit = 0; digit < 32; ++digit) {
    // The hyphen is consumed before the digit that follows it, so `pos` ends up to four ahead of
    // `digit`: 32 + 4 = 36 characters.
    if (hyphenated && (digit == 8 || digit == 12 || digit == 16 || digit == 20)) {
      if (text[pos++] != '-') return std::nullopt;
    }
    const int v = hex_value(text[pos++]);
    if (v < 0) return std::nullopt;
    // The high half comes first: "4b" stores 4, then 4 << 4 | 11 = 0x4B.
    bytes[digit / 2] = static_cast<std::uint8_t>(bytes[digit / 2] << 4 | v);
  }
  return bytes;
}

}  // namespace

std::string new_uuid_v4() {
  ensure_sodium_initialized();
  UuidBytes bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  // The top two bits become 10, so the fourth group starts with 8, 9, a or b.
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant

  constexpr char kHexDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(kHyphenatedLength);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHexDigits[bytes[i] >> 4]);
    out.push_back(kHexDigits[bytes[i] & 0x0F]);
  }
  return out;
}

std::optional<UuidBytes> parse_uuid(std::string_view text) {
  if (text.size() == 32) return parse_digits(text, false);
  if (text.size() == kHyphenatedLength) return parse_digits(text, true);
  if (text.size() == kHyphenatedLength + 2 && text.front() == '{' && text.back() == '}') {
    return parse_digits(text.substr(1, kHyphenatedLength), true);
  }
  if (text.size() == kUrnPrefix.size() + kHyphenatedLength &&
      ascii_iequals(text.substr(0, kUrnPrefix.size()), kUrnPrefix)) {
    return parse_digits(text.substr(kUrnPrefix.size()), true);
  }
  return std::nullopt;
}

bool is_canonical_uuid(std::string_view text) {
  // The length alone rules out the other notations, which have 32, 38 or 45 characters.
  return text.size() == kHyphenatedLength && parse_uuid(text).has_value();
}

}  // namespace pelmar::core
