/*
 * Turns the host text of a URL into a kind and a normalised string. parse_host branches on the
 * input: a leading bracket leads to the IPv6 piece parser and its serialiser, a non-special scheme
 * to a check and encoding byte by byte, and the rest goes through domain_to_ascii. The IPv4 test
 * runs on that ASCII result, so percent-escaped digits are recognised as well. The number and
 * piece parsers report bad input as an empty optional, which parse_ipv4 and parse_host turn into
 * an error text.
 */
#include "base/url_host.h"

#include <idn2.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/text.h"
#include "base/url_chars.h"

namespace pelmar::core::url_detail {
namespace {

// NUL is tested apart because a string_view made from a literal ends at the first NUL.
bool is_forbidden_host_code_point(unsigned char c) {
  return c == 0 || std::string_view("\t\n\r #/:<>?@[\\]^|").find(static_cast<char>(c)) !=
                       std::string_view::npos;
}

bool is_forbidden_domain_code_point(unsigned char c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// The IPv4 number parser: decimal, "0x" hexadecimal or "0" octal. Values are
// saturated above 2^32, which no caller accepts anyway.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  int radix = 10;
  // A lone "0" is too short for either prefix and stays decimal. "0x" leaves no digits, so the
  // loop does not run and the value is 0; "08" fails because 8 is not an octal digit.
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    radix = 16;
    input.remove_prefix(2);
  } else if (input.size() >= 2 && input[0] == '0') {
    radix = 8;
    input.remove_prefix(1);
  }
  // The cap is above the largest limit parse_ipv4 allows, 2^32, so a capped value is still
  // refused. 2^33 * 16 + 15 fits in 64 bits, so a long input cannot wrap round to a small number.
  constexpr std::uint64_t kSaturated = std::uint64_t{1} << 33;
  std::uint64_t value = 0;
  for (char ch : input) {
    int digit;
    if (radix == 16 && is_ascii_hex(ch)) {
      digit = hex_value(ch);
    } else if (is_ascii_digit(ch) && ch - '0' < radix) {
      digit = ch - '0';
    } else {
      return std::nullopt;
    }
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    if (value > kSaturated) value = kSaturated;
  }
  return value;
}

// Yields at least one part, which callers rely on when they use back(): "" gives one empty part,
// "a." gives "a" and "". The parts are views into the input.
std::vector<std::string_view> split_on_dots(std::string_view input) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = input.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(input.substr(start));
      return parts;
    }
    parts.push_back(input.substr(start, dot - start));
    start = dot + 1;
  }
}

// Whether a domain must be read as an IPv4 address: its last label (a trailing dot
// aside) is all digits or a valid IPv4 number such as "0x7f".
bool ends_in_a_number(std::string_view input) {
  auto parts = split_on_dots(input);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  // All digits count even when they are no valid number: "09" is bad octal, yet it sends the host
  // to parse_ipv4, which refuses it, and so it cannot pass as a domain.
  if (!last.empty()) {
    bool all_digits = true;
    for (char ch : last) all_digits = all_digits && is_ascii_digit(ch);
    if (all_digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

Result<Host> parse_ipv4(std::string_view input) {
  auto parts = split_on_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return url_error("invalid IPv4 address");
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    const auto number = parse_ipv4_number(part);
    if (!number) return url_error("invalid IPv4 address");
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return url_error("invalid IPv4 address");
  }
  // The last number fills all the bytes the earlier ones leave. "127.1" has two numbers, so
  // last_bits is 24 and 1 must be below 2^24; the address is (127 << 24) + 1, written as
  // 127.0.0.1.
  const std::size_t last_bits = 8 * (5 - numbers.size());
  if (numbers.back() >= (std::uint64_t{1} << last_bits)) {
    return url_error("invalid IPv4 address");
  }
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));

  std::string text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    text += std::to_string((address >> shift) & 0xFF);
    if (shift != 0) text += '.';
  }
  return Host{HostKind::Ipv4, std::move(text)};
}

// `piece` is the next slot to fill and `p` the read position; `compress` is the slot after the one
// "::" stands for, where the pieces to be moved right begin. at() gives kEof past the end, so
// looking ahead needs no bounds check.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6_pieces(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> int {
    return i < input.size() ? static_cast<unsigned char>(input[i]) : kEof;
  };

  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != kEof) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && is_ascii_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // An embedded IPv4 address fills the last two pieces.
      if (length == 0) return std::nullopt;
      // The digits just read as hexadecimal are the first decimal number of the IPv4 part, so the
      // position goes back to read them again in base ten.
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != kEof) {
        if (numbers_seen > 0) {
          if (at(p) != '.' || numbers_seen >= 4) return std::nullopt;
          ++p;
        }
        if (!is_ascii_digit(at(p))) return std::nullopt;
        std::optional<unsigned> ipv4_piece;
        while (is_ascii_digit(at(p))) {
          const auto number = static_cast<unsigned>(at(p) - '0');
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            return std::nullopt;
          } else {
            *ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        // Two decimal numbers share one piece: 192 and then 168 give 192 * 0x100 + 168 = 0xC0A8.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // Refuses a single colon at the end, as in "1:"; in "1::" the second colon is still there
      // and the top of the loop takes it.
      if (at(p) == kEof) return std::nullopt;
    } else if (at(p) != kEof) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    // Moves the pieces read after "::" to the end, last one first, leaving zeros in the gap. For
    // "1::2" the slots hold 1, 0, 2, with compress 2 and piece 3; the one swap exchanges slots 7
    // and 2, which gives 1, six zeros and 2.
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

// Lower-case hexadecimal pieces; the first longest run of two or more zero pieces
// becomes "::".
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  std::optional<std::size_t> compress;
  std::size_t longest = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < 8 && address[end] == 0) ++end;
    if (end - i > longest) {
      compress = i;
      longest = end - i;
    }
    i = end;
  }
  std::string out = "[";
  for (std::size_t i = 0; i < 8; ++i) {
    if (compress && i == *compress) {
      // The piece before the run has already written its ":", so one more completes "::"; a run at
      // the start has to write both.
      out += i == 0 ? "::" : ":";
      i += longest - 1;
      continue;
    }
    constexpr char kHexLower[] = "0123456789abcdef";
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const int digit = (address[i] >> shift) & 0xF;
      if (digit != 0 || started || shift == 0) {
        out += kHexLower[digit];
        started = true;
      }
    }
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

struct Idn2Free {
  void operator()(char* p) const { idn2_free(p); }
};

// UTS #46 ToASCII, non-transitional, without the STD3 rules, hyphen or DNS-length
// checks. A label that is ASCII and not an "xn--" label only needs lower-casing; the
// others go through libidn2 one label at a time, so that an ASCII label beside an
// international one is not held to libidn2's stricter hyphen and length rules.
Result<std::string> domain_to_ascii(std::string_view domain) {
  std::string out;
  bool first = true;
  for (std::string_view label : split_on_dots(domain)) {
    if (!first) out += '.';
    first = false;
    bool ascii = true;
    for (char ch : label) ascii = ascii && static_cast<unsigned char>(ch) < 0x80;
    if (ascii && !ascii_iequals(label.substr(0, 4), "xn--")) {
      out += ascii_lower(label);
      continue;
    }
    const std::string label_z(label);
    char* raw = nullptr;
    const int rc =
        idn2_lookup_u8(reinterpret_cast<const uint8_t*>(label_z.c_str()),
                       reinterpret_cast<uint8_t**>(&raw), IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
    // Takes ownership before the return code is looked at, so the buffer is released on the error
    // path too.
    const std::unique_ptr<char, Idn2Free> converted(raw);
    if (rc != IDN2_OK || !converted) return url_error("invalid international domain name");
    out += converted.get();
  }
  // These checks come after decoding and mapping, which can bring in characters the raw host did
  // not show: "a%2Fb" arrives here as "a/b" and is refused.
  if (out.empty()) return url_error("empty host");
  for (char ch : out) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(ch))) {
      return url_error("invalid domain character");
    }
  }
  return out;
}

}  // namespace

Result<Host> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    // A lone "[" fails here, since it is its own last character. From here on the input has at
    // least two characters and size() - 2 cannot wrap.
    if (input.back() != ']') return url_error("invalid IPv6 address");
    const auto pieces = parse_ipv6_pieces(input.substr(1, input.size() - 2));
    if (!pieces) return url_error("invalid IPv6 address");
    return Host{HostKind::Ipv6, serialize_ipv6(*pieces)};
  }
  if (!special) {
    std::string text;
    for (char ch : input) {
      if (is_forbidden_host_code_point(static_cast<unsigned char>(ch))) {
        return url_error("invalid host character");
      }
      append_encoded(text, static_cast<unsigned char>(ch), EncodeSet::C0Control);
    }
    // Braces evaluate their elements from left to right, so text.empty() is read before the text
    // is moved out.
    return Host{text.empty() ? HostKind::Empty : HostKind::Opaque, std::move(text)};
  }
  // Decoded bytes need not be valid UTF-8, which the IDNA conversion expects, so they are repaired
  // in between.
  std::string ascii = PELMAR_TRY(domain_to_ascii(utf8_lossy(percent_decode(input))));
  if (ends_in_a_number(ascii)) return parse_ipv4(ascii);
  return Host{HostKind::Domain, std::move(ascii)};
}

}  // namespace pelmar::core::url_detail
