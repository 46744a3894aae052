/*
 * Classifies, encodes and decodes single bytes for the URL code. The class tests take an int, so a
 * caller can pass a byte or kEof without testing for the end first. When encoding, in_encode_set
 * picks the bytes, append_encoded applies the choice and append_percent_byte writes the escape;
 * percent_decode goes the other way and accepts any input.
 */
#pragma once

// Character classes, percent-encoding and the error form shared by the URL parser and
// its host parser.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pelmar::core::url_detail {

// Lies outside 0 to 255, so none of the class tests accepts it and a byte widened from unsigned
// char never equals it.
constexpr int kEof = -1;
constexpr char kHexUpper[] = "0123456789ABCDEF";

inline CoreError url_error(std::string text) { return CoreError::other(std::move(text)); }

inline bool is_ascii_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }
inline bool is_ascii_alnum(int c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
inline bool is_ascii_hex(int c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Precondition: is_ascii_hex(c). There is no error value; 'G' would come out as 16.
inline int hex_value(int c) {
  if (is_ascii_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
inline char ascii_lower_char(int c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); }

inline void append_percent_byte(std::string& out, unsigned char byte) {
  out += '%';
  out += kHexUpper[byte >> 4];
  out += kHexUpper[byte & 0xF];
}

// The percent-encode sets of the standard; each includes the ones listed before it
// except Fragment, which extends C0Control only.
enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

// '%' is in none of the sets, so escapes already present in the input are kept and not encoded
// twice.
inline bool in_encode_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::C0Control:
      return false;
    case EncodeSet::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery:
      return in_encode_set(c, EncodeSet::Query) || c == '\'';
    case EncodeSet::Path:
      return in_encode_set(c, EncodeSet::Query) || c == '?' || c == '^' || c == '`' || c == '{' ||
             c == '}';
    case EncodeSet::Userinfo:
      return in_encode_set(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' ||
             c == '@' || (c >= '[' && c <= '^') || c == '|';
  }
  return true;
}

inline void append_encoded(std::string& out, int c, EncodeSet set) {
  const auto byte = static_cast<unsigned char>(c);
  if (in_encode_set(byte, set)) {
    append_percent_byte(out, byte);
  } else {
    out += static_cast<char>(byte);
  }
}

// "%41" gives 4 * 16 + 1 = 65, "A". A "%" without two hex digits after it is copied as it stands,
// and the output is not scanned again, so "%2541" becomes "%41".
inline std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '%' && i + 2 < input.size() && is_ascii_hex(input[i + 1]) &&
        is_ascii_hex(input[i + 2])) {
      out += static_cast<char>(hex_value(input[i + 1]) * 16 + hex_value(input[i + 2]));
      i += 2;
    } else {
      out += input[i];
    }
  }
  return out;
}

}  // namespace pelmar::core::url_detail
