#include "base/text.h"

#include <cstdint>

namespace pelmar::core {
namespace {

constexpr char32_t kReplacement = U'\uFFFD';

// One step of UTF-8 decoding: a valid character, or one maximal invalid subpart.
struct Decoded {
  char32_t value;    // the character, or kReplacement when !valid
  std::size_t size;  // bytes consumed, at least 1
  bool valid;
  bool cut_short = false;  // !valid only because the text ends before the character does
};

// Follows the well-formed byte table of Unicode (Table 3-7): the second byte's range
// depends on the lead byte, which is what rules out overlongs, surrogates and values
// above U+10FFFF. On failure only the bytes before the offending one are consumed, so
// the offending byte starts the next step (the "maximal subpart" practice).
Decoded decode_at(std::string_view s, std::size_t i) {
  const auto lead = static_cast<std::uint8_t>(s[i]);
  if (lead < 0x80) return {lead, 1, true};

  std::size_t need;
  char32_t value;
  std::uint8_t lo = 0x80;
  std::uint8_t hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    value = lead & 0x0F;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    value = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return {kReplacement, 1, false};
  }

  std::size_t j = i + 1;
  for (std::size_t k = 0; k < need; ++k, ++j) {
    if (j >= s.size()) return {kReplacement, j - i, false, true};
    const auto b = static_cast<std::uint8_t>(s[j]);
    if (b < lo || b > hi) return {kReplacement, j - i, false};
    value = (value << 6) | (b & 0x3F);
    lo = 0x80;
    hi = 0xBF;
  }
  return {value, j - i, true};
}

// Where the last character of a non-empty text would begin: its lead byte is at most
// three continuation bytes from the end. The caller still checks that the bytes from
// there decode as one character reaching the end.
std::size_t last_char_start(std::string_view s) {
  std::size_t start = s.size() - 1;
  while (start > 0 && s.size() - start < 4 &&
         (static_cast<std::uint8_t>(s[start]) & 0xC0) == 0x80) {
    --start;
  }
  return start;
}

template <class IsSpace>
std::string_view trim_with(std::string_view text, IsSpace is_space) {
  while (!text.empty()) {
    const Decoded d = decode_at(text, 0);
    if (!d.valid || !is_space(d.value)) break;
    text.remove_prefix(d.size);
  }
  while (!text.empty()) {
    const std::size_t start = last_char_start(text);
    const Decoded d = decode_at(text, start);
    if (!d.valid || start + d.size != text.size() || !is_space(d.value)) break;
    text.remove_suffix(d.size);
  }
  return text;
}

// The members shared by both white-space sets.
bool is_common_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

char ascii_lower_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Decoded d = decode_at(bytes, i);
    if (d.valid) {
      out.append(bytes.substr(i, d.size));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    i += d.size;
  }
  return out;
}

bool is_unicode_whitespace(char32_t c) { return is_common_whitespace(c) || c == 0x85; }

std::string_view trim_unicode_whitespace(std::string_view text) {
  return trim_with(text, is_unicode_whitespace);
}

bool is_ecmascript_whitespace(char32_t c) { return is_common_whitespace(c) || c == 0xFEFF; }

std::string_view trim_ecmascript(std::string_view text) {
  return trim_with(text, is_ecmascript_whitespace);
}

std::size_t utf16_length(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode_at(text, i);
    units += d.value > 0xFFFF ? 2 : 1;
    i += d.size;
  }
  return units;
}

std::string_view first_chars(std::string_view text, std::size_t max_chars) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < max_chars && i < text.size(); ++n) i += decode_at(text, i).size;
  return text.substr(0, i);
}

std::size_t utf8_complete_length(std::string_view bytes) {
  if (bytes.empty()) return 0;
  const std::size_t start = last_char_start(bytes);
  return decode_at(bytes, start).cut_short ? start : bytes.size();
}

std::string escape_unprintable(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Decoded d = decode_at(bytes, i);
    const bool control = d.value < 0x20 ? d.value != '\t' : d.value >= 0x7F && d.value <= 0x9F;
    if (d.valid && !control && d.value != '\\') {
      out.append(bytes.substr(i, d.size));
    } else {
      for (std::size_t k = i; k < i + d.size; ++k) {
        const auto byte = static_cast<std::uint8_t>(bytes[k]);
        out += "\\x";
        out += kHex[byte >> 4];
        out += kHex[byte & 0x0F];
      }
    }
    i += d.size;
  }
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower_char(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower_char(a[i]) != ascii_lower_char(b[i])) return false;
  }
  return true;
}

}  // namespace pelmar::core
