#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "asset_table.h"

namespace pelmar::app {

// The policy every HTML page is served under; nonces and digests are added per response.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "connect-src 'self' ipc: http://ipc.localhost";

struct ServedAsset {
  std::string path;  // the key that answered
  std::string body;
  std::string content_type;
  // Set for HTML answers only.
  std::optional<std::string> content_security_policy;
};

// Answers a request for `request_path` from `table`: the exact key, then the key with
// ".html", with "/index.html", and last "/index.html" itself, so an unknown path yields
// the page. Nothing only when the table holds no page.
std::optional<ServedAsset> serve_asset(const EmbeddedAssetTable& table,
                                       std::string_view request_path);

// The content type of a path key, by its extension.
std::string_view content_type_of(std::string_view path);

// The policy with fresh nonces in its script and style directives and `digests` in its
// script directive (directives it lacks are added, starting from 'self').
std::string policy_with_nonces(std::string_view policy,
                               const std::vector<std::string_view>& digests);

}  // namespace pelmar::app
