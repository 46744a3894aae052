/*
 * Parses text into a Url, writes it back, and encodes or decodes form pairs and path segments.
 * Url::parse() cleans the input and gives it to a UrlParser, a state machine: run() passes the
 * byte at p_ to step(), and a state that wants its successor to see the same byte moves p_ back by
 * one. States collect text in buffer_ and store finished parts, already normalized, in url_, so
 * origin() and serialize() only join them. There is no base URL, so an input without a scheme is
 * an error.
 */
#include "base/url.h"

#include <array>
#include <cstddef>
#include <memory>

#include "base/text.h"
#include "base/url_chars.h"
#include "base/url_host.h"

namespace pelmar::core {

namespace {

using namespace url_detail;

// The name must be in lower case, as scheme() stores it. "file" has no default port and gets
// nullopt, like an unknown scheme.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// "file" is named apart because default_port() has no answer for it.
bool is_special_scheme(std::string_view scheme) {
  return scheme == "file" || default_port(scheme).has_value();
}

// Two characters: an ASCII letter, then ":" (or "|" unless normalized).
bool is_windows_drive_letter(std::string_view s, bool normalized) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || (!normalized && s[1] == '|'));
}

bool is_single_dot_segment(std::string_view s) { return s == "." || ascii_iequals(s, "%2e"); }

// Percent-encoded dots count in either hex case, so a segment "%2E." goes up one level just as
// ".." does.
bool is_double_dot_segment(std::string_view s) {
  return s == ".." || ascii_iequals(s, ".%2e") || ascii_iequals(s, "%2e.") ||
         ascii_iequals(s, "%2e%2e");
}

}  // namespace

// ---- the state machine ------------------------------------------------------------

class UrlParser {
 public:
  // Expects text as Url::parse() prepares it: valid UTF-8, trimmed, without tabs or newlines.
  explicit UrlParser(std::string input) : in_(std::move(input)) {}

  // Can run once per parser, since the result is moved out. The end of the input is delivered as a
  // step of its own, with kEof, so that the current state can finish its part. A state that steps
  // back at that point is followed by another kEof step; the loop ends when a step leaves p_ at
  // the end.
  Result<Url> run() {
    for (;;) {
      const int c = p_ < static_cast<std::ptrdiff_t>(in_.size())
                        ? static_cast<unsigned char>(in_[static_cast<std::size_t>(p_)])
                        : kEof;
      PELMAR_CHECK(step(c));
      if (p_ >= static_cast<std::ptrdiff_t>(in_.size())) break;
      ++p_;
    }
    // An opaque path was written to url_.path_ directly. Otherwise each segment gets a leading
    // slash: {"a", ""} becomes "/a/", and no segments leave the path empty.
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

  // Looks one byte ahead without consuming it; kEof past the end.
  int next() const {
    const auto i = static_cast<std::size_t>(p_ + 1);
    return i < in_.size() ? static_cast<unsigned char>(in_[i]) : kEof;
  }
  // A backslash separates only in special schemes; elsewhere it is ordinary data.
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
      // No state follows this one, so a further "#" or "?" is part of the fragment.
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
    // A moved-from string has unspecified contents, and the next state appends to buffer_.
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

  // Collects text until an "@" shows it to be user info or the authority ends. In "u:p@h" the
  // first ":" splits "u" from "p", and "h" stays in the buffer for the host. The flags outlive
  // each "@", so once a password has begun, later user info also goes to the password.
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
      // User info must be followed by a host in any scheme. Without user info, host() decides
      // whether an empty one is allowed.
      if (at_sign_seen_ && buffer_.empty()) return url_error("empty host");
      p_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
      buffer_.clear();
      state_ = State::Host;
      return {};
    }
    buffer_ += static_cast<char>(c);
    return {};
  }

  // Clears the buffer on success, because port() takes a non-empty one to mean that digits were
  // seen.
  Status set_host(bool special) {
    Host parsed = PELMAR_TRY(parse_host(buffer_, special));
    url_.host_kind_ = parsed.kind;
    url_.host_ = std::move(parsed.text);
    buffer_.clear();
    return {};
  }

  // A colon inside brackets belongs to an IPv6 address: in "[::1]:80" only the last one ends the
  // host. An empty host before a port is refused in every scheme; before a path, only in special
  // ones.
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

  // Unlike host(), this does not end at a colon: file URLs have no port, and a drive letter needs
  // its colon kept.
  Status file_host(int c) {
    if (!(c == kEof || c == '/' || c == '\\' || c == '?' || c == '#')) {
      buffer_ += static_cast<char>(c);
      return {};
    }
    // Both the path and the path-start state must see the terminator again.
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

  // Encodes bytes into buffer_ until a separator completes the segment, then resolves it. Dot
  // segments are never stored.
  void path(int c) {
    if (!(c == kEof || is_slash(c) || c == '?' || c == '#')) {
      append_encoded(buffer_, c, EncodeSet::Path);
      return;
    }
    const bool slash = is_slash(c);
    if (is_double_dot_segment(buffer_)) {
      shorten_path();
      // A dot segment at the end still leaves a trailing slash: "/a/b/.." gives {"a", ""}, or
      // "/a/". When a slash follows, the next segment takes that place.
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
      // Created before any byte arrives, because the query state dereferences it. A bare "?" thus
      // leaves an empty query, distinct from none, and serialize() writes the "?" back.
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

  // Removes the last segment, but never a file URL's lone drive letter. On an empty path it does
  // nothing, so ".." cannot climb above the root.
  void shorten_path() {
    if (url_.scheme_ == "file" && path_.size() == 1 && is_windows_drive_letter(path_[0], true)) {
      return;
    }
    if (!path_.empty()) path_.pop_back();
  }

  std::string in_;
  // Index of the byte being read, or in_.size() at the end. Signed, as states move it backwards.
  std::ptrdiff_t p_ = 0;
  State state_ = State::SchemeStart;
  // Text of the part being read. Each state leaves it empty for the next, except file_host() when
  // it finds a drive letter.
  std::string buffer_;
  bool special_ = false;
  bool at_sign_seen_ = false;
  bool password_token_seen_ = false;
  bool inside_brackets_ = false;
  unsigned port_value_ = 0;
  // Finished segments, already percent-encoded; run() joins them.
  std::vector<std::string> path_;
  Url url_;
};

// Invalid UTF-8 is replaced first, so the parser and its percent-encoding work on valid text only.
Result<Url> Url::parse(std::string_view input) {
  std::string text = utf8_lossy(input);
  // Leading and trailing C0 controls and spaces go, then every tab and newline.
  std::string cleaned;
  // The bytes are compared as unsigned: where char is signed, those from 0x80 up would be negative
  // and trimmed as controls.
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

// Schemes without a default port, and "file", have the opaque origin "null". A port appears only
// when it is not the default, since parsing dropped that one.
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
    // A password without a user name still needs the "@", and is written as ":p@".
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
  // Plus signs are replaced before percent-decoding, so that an encoded plus, "%2B", stays a plus.
  auto decode = [](std::string_view piece) {
    std::string plus_as_space(piece);
    for (char& ch : plus_as_space) {
      if (ch == '+') ch = ' ';
    }
    return utf8_lossy(percent_decode(plus_as_space));
  };
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t start = 0;
  // Pairs are split before decoding, so an encoded "&" or "=" is data. Empty pieces are skipped
  // and only the first "=" divides: "a=1&&b&c=d=e" gives ("a", "1"), ("b", "") and ("c", "d=e").
  // The last piece sets start to one past the size, which ends the loop.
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

// Works on bytes, so a character outside ASCII becomes one escape for each of its UTF-8 bytes.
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
    // The first pair is recognized by its address, which works because the loop binds references
    // into the vector and not copies.
    if (&name != &pairs.front().first) out += '&';
    encode(out, name);
    out += '=';
    encode(out, value);
  }
  return out;
}

// Dots are left as they are, so "." and ".." must be refused: a URL parser would resolve them
// away. An id of "%2e" is harmless to the path, because its percent sign is encoded and it becomes
// "%252e". A slash is encoded too, which keeps the id within one segment.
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
