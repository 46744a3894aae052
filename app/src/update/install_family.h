#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "update/package_kind.h"

namespace pelmar::update {

inline constexpr std::string_view kFlatpakRefusal = "Use Flatpak to update pelmar.";
inline constexpr std::string_view kRpmManagedRefusal =
    "Use your RPM package manager to update pelmar.";
inline constexpr std::string_view kInconsistentRpmRefusal =
    "This RPM installation has inconsistent package ownership metadata. Automatic updates "
    "are disabled; reinstall the signed pelmar RPM.";
inline constexpr std::string_view kOtherPackageRefusal =
    "Use your Linux package manager to update pelmar.";

// Where the RPM package puts the AppImage and its ownership marker.
inline constexpr std::string_view kRpmAppImagePath = "/opt/pelmar/pelmar.AppImage";
inline constexpr std::string_view kRpmMarkerPath = "/etc/pelmar/install-family.json";

// Reads one environment variable's raw bytes; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The process environment.
EnvLookup process_env();

// What decides whether this installation may replace itself: the build's package kind,
// the environment (FLATPAK_ID, PELMAR_PACKAGE_KIND, APPIMAGE) and the RPM marker file.
struct InstallFamilyInputs {
  PackageKind package_kind = build_package_kind();
  EnvLookup env = process_env();
  std::filesystem::path marker_path{kRpmMarkerPath};
};

enum class RpmInstallState { NotRpm, Managed, Inconsistent };

// The RPM-layout examination: NotRpm unless PELMAR_PACKAGE_KIND is exactly "rpm" or
// APPIMAGE is exactly the layout's AppImage path; then Managed when the path matches
// and the marker is valid, else Inconsistent.
RpmInstallState rpm_install_state(const InstallFamilyInputs& inputs);

// Whether the marker file holds exactly the RPM package's ownership record: a regular
// file (not a link) in a real directory, UTF-8 JSON with exactly the five fields.
bool rpm_marker_valid(const std::filesystem::path& marker_path);

// nullopt when self-update is allowed, else the refusal text (one of the four above).
// Evaluated afresh on every call; it never fails.
std::optional<std::string_view> install_family_update_refusal(const InstallFamilyInputs& inputs);

}  // namespace pelmar::update
