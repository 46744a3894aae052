/*
 * Maps package kinds to their names and to the manifest keys built from them. suffix holds the
 * single table of names, and package_kind_from_name searches it backwards, so parsing and key
 * building cannot drift apart. The architecture is fixed at compile time.
 */
#include "update/package_kind.h"

namespace pelmar::update {
namespace {

#if defined(__x86_64__)
constexpr std::string_view kArch = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "aarch64";
#else
#error "self-update knows no platform key for this architecture"
#endif

std::string_view suffix(PackageKind kind) {
  switch (kind) {
    case PackageKind::AppImage:
      return "appimage";
    case PackageKind::Deb:
      return "deb";
    case PackageKind::Rpm:
      return "rpm";
    case PackageKind::Msi:
      return "msi";
    case PackageKind::Nsis:
      return "nsis";
    case PackageKind::Unknown:
      break;
  }
  return "";
}

}  // namespace

PackageKind build_package_kind() { return package_kind_from_name(PELMAR_PACKAGE_FORMAT); }

PackageKind package_kind_from_name(std::string_view name) {
  // A new kind must be added to this list as well as to suffix, or its name reads as Unknown.
  for (PackageKind kind : {PackageKind::Deb, PackageKind::Rpm, PackageKind::AppImage,
                           PackageKind::Msi, PackageKind::Nsis}) {
    if (name == suffix(kind)) return kind;
  }
  return PackageKind::Unknown;
}

std::vector<std::string> platform_keys(PackageKind kind) {
  const std::string base = "linux-" + std::string(kArch);
  std::vector<std::string> keys;
  // Without this test Unknown would add a key ending in a bare hyphen, such as "linux-x86_64-".
  if (kind != PackageKind::Unknown) keys.push_back(base + "-" + std::string(suffix(kind)));
  keys.push_back(base);
  return keys;
}

}  // namespace pelmar::update
