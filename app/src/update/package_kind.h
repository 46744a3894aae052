#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pelmar::update {

// The package format an executable was built for. Only an AppImage may replace itself.
enum class PackageKind { Deb, Rpm, AppImage, Msi, Nsis, Unknown };

// This executable's kind, set by the build (PELMAR_PACKAGE_FORMAT); a plain build is
// Unknown.
PackageKind build_package_kind();

// "deb", "rpm", "appimage", "msi" or "nsis"; anything else is Unknown.
PackageKind package_kind_from_name(std::string_view name);

// The keys of the release manifest's `platforms` object that name this build's
// download, most specific first: for an AppImage on x86-64 "linux-x86_64-appimage",
// then "linux-x86_64".
std::vector<std::string> platform_keys(PackageKind kind);

}  // namespace pelmar::update
