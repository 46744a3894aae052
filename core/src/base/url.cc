#include "base/url.h"

#include <idn2.h>

#include <array>
#include <cstddef>
#include <memory>

#include "base/text.h"

namespace pelmar::core {

namespace {

constexpr int kEof = -1;
constexpr char kHexUpper[] = "0123456789ABCDEF";

CoreError url_error(std::string text) { return CoreError::other(std::move(text)); }

bool is_ascii_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }
bool is_ascii_alnum(int c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
bool is_ascii_hex(int c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int hex_value(int c) {
  if (is_ascii_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
char ascii_lower_char(int c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); }

void append_percent_byte(std::string& out, unsigned char byte) {
  out += '%';
  out += kHexUpper[byte >> 4];
  out += kHexUpper[byte & 0xF];
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "file" || default_port(scheme).has_value();
}

// The percent-encode sets of the standard; each includes the ones listed before it
// except Fragment, which extends C0Control only.
enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

bool in_encode_set(unsigned char c, EncodeSet set) {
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

void append_encoded(std::string& out, int c, EncodeSet set) {
  const auto byte = static_cast<unsigned char>(c);
  if (in_encode_set(byte, set)) {
    append_percent_byte(out, byte);
  } else {
    out += static_cast<char>(byte);
  }
}

std::string percent_decode(std::string_view input) {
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

// ---- hosts ----------------------------------------------------------------------

struct Host {
  HostKind kind;
  std::string text;
};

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
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    radix = 16;
    input.remove_prefix(2);
  } else if (input.size() >= 2 && input[0] == '0') {
    radix = 8;
    input.remove_prefix(1);
  }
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
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (at(p) == kEof) return std::nullopt;
    } else if (at(p) != kEof) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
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
    const std::unique_ptr<char, Idn2Free> converted(raw);
    if (rc != IDN2_OK || !converted) return url_error("invalid international domain name");
    out += converted.get();
  }
  if (out.empty()) return url_error("empty host");
  for (char ch : out) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(ch))) {
      return url_error("invalid domain character");
    }
  }
  return out;
}

Result<Host> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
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
    return Host{text.empty() ? HostKind::Empty : HostKind::Opaque, std::move(text)};
  }
  std::string ascii = PELMAR_TRY(domain_to_ascii(utf8_lossy(percent_decode(input))));
  if (ends_in_a_number(ascii)) return parse_ipv4(ascii);
  return Host{HostKind::Domain, std::move(ascii)};
}

// Two characters: an ASCII letter, then ":" (or "|" unless normalized).
bool is_windows_drive_letter(std::string_view s, bool normalized) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || (!normalized && s[1] == '|'));
}

bool is_single_dot_segment(std::string_view s) { return s == "." || ascii_iequals(s, "%2e"); }

bool is_double_dot_segment(std::string_view s) {
  return s == ".." || ascii_iequals(s, ".%2e") || ascii_iequals(s, "%2e.") ||
         ascii_iequals(s, "%2e%2e");
}

}  // namespace

// ---- the state machine ------------------------------------------------------------

class UrlParser {
 public:
  explicit UrlParser(std::string input) : in_(std::move(input)) {}

  Result<Url> run() {
    for (;;) {
      const int c = p_ < static_cast<std::ptrdiff_t>(in_.size())
                        ? static_cast<unsigned char>(in_[static_cast<std::size_t>(p_)])
                        : kEof;
      PELMAR_CHECK(step(c));
      if (p_ >= static_cast<std::ptrdiff_t>(in_.size())) break;
      ++p_;
    }
    if (!url_.opaque_path_) {
      for (const std::string& segment : path_) url_.path_ += "/" + segment;
    }
    return std::move(url_);
  }

 private:
  enum class State {
    SchemeStart,
    Scheme,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    PathOrAuthority,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment
  };

  int next() const {
    const auto i = static_cast<std::size_t>(p_ + 1);
    return i < in_.size() ? static_cast<unsigned char>(in_[i]) : kEof;
  }
  bool is_slash(int c) const { return c == '/' || (special_ && c == '\\'); }
  bool ends_authority(int c) const { return c == kEof || is_slash(c) || c == '?' || c == '#'; }

  Status step(int c) {
    switch (state_) {
      case State::SchemeStart:
        if (!is_ascii_alpha(c)) return url_error("relative URL without a base");
        buffer_ += ascii_lower_char(c);
        state_ = State::Scheme;
        return {};
      case State::Scheme:
        return scheme(c);
      case State::SpecialAuthoritySlashes:
        state_ = State::SpecialAuthorityIgnoreSlashes;
        if (c == '/' && next() == '/') {
          ++p_;
        } else {
          --p_;
        }
        return {};
      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state_ = State::Authority;
          --p_;
        }
        return {};
      case State::PathOrAuthority:
        if (c == '/') {
          state_ = State::Authority;
        } else {
          state_ = State::Path;
          --p_;
        }
        return {};
      case State::Authority:
        return authority(c);
      case State::Host:
        return host(c);
      case State::Port:
        return port(c);
      case State::File:
        url_.host_kind_ = HostKind::Empty;
        if (c == '/' || c == '\\') {
          state_ = State::FileSlash;
        } else {
          state_ = State::Path;
          --p_;
        }
        return {};
      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state_ = State::FileHost;
        } else {
          state_ = State::Path;
          --p_;
        }
        return {};
      case State::FileHost:
        return file_host(c);
      case State::PathStart:
        path_start(c);
        return {};
      case State::Path:
        path(c);
        return {};
      case State::OpaquePath:
        opaque_path(c);
        return {};
      case State::Query:
        if (c == '#') {
          start_fragment();
        } else if (c != kEof) {
          append_encoded(*url_.query_, c, special_ ? EncodeSet::SpecialQuery : EncodeSet::Query);
        }
        return {};
      case State::Fragment:
        if (c != kEof) append_encoded(*url_.fragment_, c, EncodeSet::Fragment);
        return {};
    }
    return {};
  }

  Status scheme(int c) {
    if (is_ascii_alnum(c) || c == '+' || c == '-' || c == '.') {
      buffer_ += ascii_lower_char(c);
      return {};
    }
    // Anything else before a ":" makes the input a relative reference, and there is
    // no base to resolve it against.
    if (c != ':') return url_error("relative URL without a base");
    url_.scheme_ = std::move(buffer_);
    buffer_.clear();
    special_ = is_special_scheme(url_.scheme_);
    if (url_.scheme_ == "file") {
      state_ = State::File;
    } else if (special_) {
      state_ = State::SpecialAuthoritySlashes;
    } else if (next() == '/') {
      state_ = State::PathOrAuthority;
      ++p_;
    } else {
      url_.opaque_path_ = true;
      state_ = State::OpaquePath;
    }
    return {};
  }

  Status authority(int c) {
    if (c == '@') {
      // Only the last "@" ends the user info; earlier ones belong to it.
      if (at_sign_seen_) buffer_.insert(0, "%40");
      at_sign_seen_ = true;
      for (char ch : buffer_) {
        if (ch == ':' && !password_token_seen_) {
          password_token_seen_ = true;
          continue;
        }
        append_encoded(password_token_seen_ ? url_.password_ : url_.username_,
                       static_cast<unsigned char>(ch), EncodeSet::Userinfo);
      }
      buffer_.clear();
      return {};
    }
    if (ends_authority(c)) {
      if (at_sign_seen_ && buffer_.empty()) return url_error("empty host");
      p_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
      buffer_.clear();
      state_ = State::Host;
      return {};
    }
    buffer_ += static_cast<char>(c);
    return {};
  }

  Status set_host(bool special) {
    Host parsed = PELMAR_TRY(parse_host(buffer_, special));
    url_.host_kind_ = parsed.kind;
    url_.host_ = std::move(parsed.text);
    buffer_.clear();
    return {};
  }

  Status host(int c) {
    if (c == ':' && !inside_brackets_) {
      if (buffer_.empty()) return url_error("empty host");
      PELMAR_CHECK(set_host(special_));
      state_ = State::Port;
      return {};
    }
    if (ends_authority(c)) {
      --p_;
      if (special_ && buffer_.empty()) return url_error("empty host");
      PELMAR_CHECK(set_host(special_));
      state_ = State::PathStart;
      return {};
    }
    if (c == '[') inside_brackets_ = true;
    if (c == ']') inside_brackets_ = false;
    buffer_ += static_cast<char>(c);
    return {};
  }

  Status port(int c) {
    if (is_ascii_digit(c)) {
      // Saturated: any value above 65535 is refused below.
      if (port_value_ <= 65535) port_value_ = port_value_ * 10 + static_cast<unsigned>(c - '0');
      buffer_ += static_cast<char>(c);
      return {};
    }
    if (!ends_authority(c)) return url_error("invalid port number");
    if (!buffer_.empty()) {
      if (port_value_ > 65535) return url_error("invalid port number");
      const auto value = static_cast<std::uint16_t>(port_value_);
      if (default_port(url_.scheme_) != value) url_.port_ = value;
      buffer_.clear();
    }
    state_ = State::PathStart;
    --p_;
    return {};
  }

  Status file_host(int c) {
    if (!(c == kEof || c == '/' || c == '\\' || c == '?' || c == '#')) {
      buffer_ += static_cast<char>(c);
      return {};
    }
    --p_;
    if (is_windows_drive_letter(buffer_, false)) {
      // "file://C:/x": the drive letter is the first path segment, not a host; the
      // buffer carries over into the path state.
      state_ = State::Path;
      return {};
    }
    if (!buffer_.empty()) {
      PELMAR_CHECK(set_host(true));
      if (url_.host_ == "localhost") {
        url_.host_kind_ = HostKind::Empty;
        url_.host_.clear();
      }
    }
    state_ = State::PathStart;
    return {};
  }

  void path_start(int c) {
    if (special_) {
      state_ = State::Path;
      if (!is_slash(c)) --p_;
    } else if (c == '?' || c == '#') {
      start_fragment_or_query(c);
    } else if (c != kEof) {
      state_ = State::Path;
      if (c != '/') --p_;
    }
  }

  void path(int c) {
    if (!(c == kEof || is_slash(c) || c == '?' || c == '#')) {
      append_encoded(buffer_, c, EncodeSet::Path);
      return;
    }
    const bool slash = is_slash(c);
    if (is_double_dot_segment(buffer_)) {
      shorten_path();
      if (!slash) path_.emplace_back();
    } else if (is_single_dot_segment(buffer_)) {
      if (!slash) path_.emplace_back();
    } else {
      if (url_.scheme_ == "file" && path_.empty() && is_windows_drive_letter(buffer_, false)) {
        buffer_[1] = ':';
      }
      path_.push_back(std::move(buffer_));
    }
    buffer_.clear();
    if (c == '?' || c == '#') start_fragment_or_query(c);
  }

  void opaque_path(int c) {
    if (c == '?' || c == '#') {
      start_fragment_or_query(c);
    } else if (c == ' ') {
      // Kept as a space unless it would end up last once "?" or "#" is cut off.
      url_.path_ += (next() == '?' || next() == '#') ? "%20" : " ";
    } else if (c != kEof) {
      append_encoded(url_.path_, c, EncodeSet::C0Control);
    }
  }

  void start_fragment_or_query(int c) {
    if (c == '?') {
      url_.query_.emplace();
      state_ = State::Query;
    } else {
      start_fragment();
    }
  }

  void start_fragment() {
    url_.fragment_.emplace();
    state_ = State::Fragment;
  }

  void shorten_path() {
    if (url_.scheme_ == "file" && path_.size() == 1 && is_windows_drive_letter(path_[0], true)) {
      return;
    }
    if (!path_.empty()) path_.pop_back();
  }

  std::string in_;
  std::ptrdiff_t p_ = 0;
  State state_ = State::SchemeStart;
  std::string buffer_;
  bool special_ = false;
  bool at_sign_seen_ = false;
  bool password_token_seen_ = false;
  bool inside_brackets_ = false;
  unsigned port_value_ = 0;
  std::vector<std::string> path_;
  Url url_;
};

Result<Url> Url::parse(std::string_view input) {
  std::string text = utf8_lossy(input);
  // Leading and trailing C0 controls and spaces go, then every tab and newline.
  std::string cleaned;
  std::size_t first = 0;
  std::size_t last = text.size();
  while (first < last && static_cast<unsigned char>(text[first]) <= 0x20) ++first;
  while (last > first && static_cast<unsigned char>(text[last - 1]) <= 0x20) --last;
  for (std::size_t i = first; i < last; ++i) {
    if (text[i] != '\t' && text[i] != '\n' && text[i] != '\r') cleaned += text[i];
  }
  return UrlParser(std::move(cleaned)).run();
}

bool Url::is_special() const { return is_special_scheme(scheme_); }

std::string Url::origin() const {
  if (scheme_ == "file" || !default_port(scheme_)) return "null";
  std::string out = scheme_ + "://" + host_;
  if (port_) out += ":" + std::to_string(*port_);
  return out;
}

std::string Url::serialize() const {
  std::string out = scheme_ + ":";
  if (host_kind_ != HostKind::None) {
    out += "//";
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) out += ":" + password_;
      out += "@";
    }
    out += host_;
    if (port_) out += ":" + std::to_string(*port_);
  } else if (!opaque_path_ && path_.starts_with("//")) {
    // Without it the empty first segment would read back as an authority.
    out += "/.";
  }
  out += path_;
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  return out;
}

// ---- application/x-www-form-urlencoded and path segments ---------------------------

std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input) {
  auto decode = [](std::string_view piece) {
    std::string plus_as_space(piece);
    for (char& ch : plus_as_space) {
      if (ch == '+') ch = ' ';
    }
    return utf8_lossy(percent_decode(plus_as_space));
  };
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t start = 0;
  while (start <= input.size()) {
    std::size_t end = input.find('&', start);
    if (end == std::string_view::npos) end = input.size();
    const std::string_view piece = input.substr(start, end - start);
    if (!piece.empty()) {
      const std::size_t eq = piece.find('=');
      if (eq == std::string_view::npos) {
        pairs.emplace_back(decode(piece), std::string());
      } else {
        pairs.emplace_back(decode(piece.substr(0, eq)), decode(piece.substr(eq + 1)));
      }
    }
    start = end + 1;
  }
  return pairs;
}

std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  auto encode = [](std::string& out, std::string_view text) {
    for (char ch : text) {
      const auto byte = static_cast<unsigned char>(ch);
      if (is_ascii_alnum(byte) || byte == '*' || byte == '-' || byte == '.' || byte == '_') {
        out += ch;
      } else if (byte == ' ') {
        out += '+';
      } else {
        append_percent_byte(out, byte);
      }
    }
  };
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (&name != &pairs.front().first) out += '&';
    encode(out, name);
    out += '=';
    encode(out, value);
  }
  return out;
}

Result<std::string> encode_path_segment(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return CoreError::other("Invalid resource id.");
  std::string out;
  for (char ch : id) {
    const auto byte = static_cast<unsigned char>(ch);
    if (is_ascii_alnum(byte) || byte == '-' || byte == '.' || byte == '_' || byte == '~') {
      out += ch;
    } else {
      append_percent_byte(out, byte);
    }
  }
  return out;
}

}  // namespace pelmar::core
