#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "update/package_kind.h"
#include "update/semver.h"

namespace pelmar::update {

inline constexpr std::string_view kInvalidManifest =
    "Could not fetch a valid release JSON from the remote";

// A newer release that the manifest offers to this build.
struct OfferedUpdate {
  std::string version;  // as the manifest wrote it
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;  // already in the page's form
  std::string url;
  std::string signature;  // Base64 of the minisign signature file
};

// Reads a release manifest ({version or name, notes?, pub_date?, platforms? |
// url + signature}) and answers the offer when its version is strictly newer than
// `current`, else nullopt. The platform entry is looked up (platform_keys(kind)) even
// when nothing newer is offered. Failures are Other: kInvalidManifest, the pub_date
// text, "the `url` field was not set on the updater response", the same for
// `signature`, or "None of the fallback platforms `[..]` were found in the response
// `platforms` object".
core::Result<std::optional<OfferedUpdate>> read_release_manifest(std::string_view body,
                                                                 const SemVer& current,
                                                                 PackageKind kind);

}  // namespace pelmar::update
