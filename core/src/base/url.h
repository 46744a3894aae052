#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace pelmar::core {

// None: the URL has no host at all ("pelmar:receive"); Empty: it has one that is the
// empty string ("file:///x", "pelmar:///x").
enum class HostKind { None, Domain, Ipv4, Ipv6, Opaque, Empty };

// An absolute URL as the WHATWG URL Standard's basic URL parser reads it, without a
// base URL. Components are held in their serialised (percent-encoded) form.
class Url {
 public:
  // Fails with CoreError::other and a short lower-case text: "empty host",
  // "invalid port number", "invalid IPv4 address", "invalid IPv6 address",
  // "invalid international domain name", "invalid domain character",
  // "invalid host character" or "relative URL without a base".
  static Result<Url> parse(std::string_view input);

  // Lower-case.
  const std::string& scheme() const { return scheme_; }
  // http, https, ws, wss, ftp and file.
  bool is_special() const;
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  HostKind host_kind() const { return host_kind_; }
  // A domain in lower-case ASCII, an IPv4 address in dotted decimal, an IPv6 address
  // compressed in brackets, an opaque host as written; empty for None and Empty.
  const std::string& host() const { return host_; }
  // Absent when the URL has none or it is the scheme's default port.
  std::optional<std::uint16_t> port() const { return port_; }
  // "/"-joined segments, or the opaque path of a non-special URL without "//".
  const std::string& path() const { return path_; }
  bool has_opaque_path() const { return opaque_path_; }
  // Present, possibly empty, whenever the input had "?" (and "#" for the fragment).
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }

  // "scheme://host[:port]" for http, https, ws, wss and ftp; "null" for any other
  // scheme, whose origin is opaque.
  std::string origin() const;
  std::string serialize() const;

 private:
  friend class UrlParser;

  std::string scheme_;
  std::string username_;
  std::string password_;
  HostKind host_kind_ = HostKind::None;
  std::string host_;
  std::optional<std::uint16_t> port_;
  std::string path_;
  bool opaque_path_ = false;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// application/x-www-form-urlencoded: "&"-separated pairs, empty pieces skipped, split
// at the first "=", "+" read as a space, percent escapes decoded, invalid UTF-8
// replaced by U+FFFD.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input);

// The serialiser of the same format: ASCII letters, digits and "*-._" as they are, a
// space as "+", every other byte as "%XX" in upper-case hexadecimal.
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs);

// An identifier made safe to stand as one request path segment: every byte outside
// A-Z a-z 0-9 "-" "." "_" "~" percent-encoded. The empty id, "." and ".." would change
// which resource the path names and are refused with Other "Invalid resource id.".
Result<std::string> encode_path_segment(std::string_view id);

}  // namespace pelmar::core
