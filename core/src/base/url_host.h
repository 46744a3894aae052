#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "base/url.h"

namespace pelmar::core::url_detail {

// A parsed host in its serialized form.
struct Host {
  HostKind kind;
  std::string text;
};

// The host parser of the URL standard: "[...]" is an IPv6 address; a non-special URL's
// host is opaque (percent-encoded, forbidden host code points refused); a special URL's
// host is percent-decoded, mapped to ASCII (IDNA), and read as IPv4 when its last label
// is a number. Failures are Other with a short text ("invalid IPv6 address", ...).
Result<Host> parse_host(std::string_view input, bool special);

}  // namespace pelmar::core::url_detail
