/*
 * Decides whether this installation may replace itself, using the build's package kind, three
 * environment variables and a marker file. install_family_update_refusal drives the work through
 * rpm_install_state, which opens the marker only when APPIMAGE equals the RPM layout's path. A
 * marker that fails any test turns that layout into Inconsistent, which still refuses the update,
 * so a damaged marker does not enable self-update. No verdict is kept between calls.
 */
#include "update/install_family.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <set>

#include "base/json.h"
#include "base/text.h"
#include "base/whole_file.h"

namespace pelmar::update {
namespace {

struct LinuxRpmInstallFamilyMarker {
  std::uint8_t schema_version = 0;
  std::string product;
  std::string install_family;
  std::string package_name;
  std::string app_image_path;
};

constexpr auto json_schema(core::JsonTag<LinuxRpmInstallFamilyMarker>) {
  using M = LinuxRpmInstallFamilyMarker;
  return core::json_record("struct LinuxRpmInstallFamilyMarker",
                           core::json_required("schemaVersion", &M::schema_version),
                           core::json_required("product", &M::product),
                           core::json_required("installFamily", &M::install_family),
                           core::json_required("packageName", &M::package_name),
                           core::json_required("appImagePath", &M::app_image_path));
}

// Relies on the lossy conversion altering malformed input: only well-formed text equals its
// converted copy.
bool is_utf8(std::string_view bytes) { return core::utf8_lossy(bytes) == bytes; }

// The record reader skips keys it does not know; the marker must hold no others.
bool only_marker_keys(std::string_view text) {
  auto parsed = core::parse_json(text);
  if (!parsed) return false;
  // A document that is no object has no keys to object to; it passes here and is left to
  // read_record in rpm_marker_valid.
  if (!parsed->is_object()) return true;
  static const std::set<std::string> kKeys{"schemaVersion", "product", "installFamily",
                                           "packageName", "appImagePath"};
  for (const auto& [key, value] : parsed->items()) {
    if (!kKeys.contains(key)) return false;
  }
  return true;
}

// lstat describes a symbolic link itself, not its target, so a link at the path fails the caller's
// S_ISREG or S_ISDIR test.
bool lstat_ok(const std::filesystem::path& path, struct stat& out) {
  return ::lstat(path.c_str(), &out) == 0;
}

}  // namespace

EnvLookup process_env() {
  return [](const char* name) -> std::optional<std::string> {
    // The value is copied at once because a later change to the environment may invalidate the
    // pointer getenv returns.
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

bool rpm_marker_valid(const std::filesystem::path& marker_path) {
  struct stat marker {};
  struct stat parent {};
  if (!lstat_ok(marker_path, marker) || !lstat_ok(marker_path.parent_path(), parent)) {
    return false;
  }
  if (!S_ISREG(marker.st_mode) || !S_ISDIR(parent.st_mode)) return false;
  const std::optional<std::string> text = core::read_whole_file(marker_path);
  if (!text || !is_utf8(*text) || !only_marker_keys(*text)) return false;
  auto record = core::read_record<LinuxRpmInstallFamilyMarker>(*text);
  if (!record) return false;
  return record->schema_version == 1 && record->product == "pelmar" &&
         record->install_family == "rpm" && record->package_name == "pelmar" &&
         record->app_image_path == kRpmAppImagePath;
}

RpmInstallState rpm_install_state(const InstallFamilyInputs& inputs) {
  const std::optional<std::string> kind = inputs.env("PELMAR_PACKAGE_KIND");
  const bool is_rpm = kind && *kind == "rpm";
  const std::optional<std::string> appimage = inputs.env("APPIMAGE");
  const bool path_matches = appimage && *appimage == kRpmAppImagePath;
  // Either sign alone leaves NotRpm. With PELMAR_PACKAGE_KIND "rpm" and another APPIMAGE the
  // answer is Inconsistent, while the matching path with a valid marker is Managed even if the
  // kind variable is unset.
  if (!is_rpm && !path_matches) return RpmInstallState::NotRpm;
  if (path_matches && rpm_marker_valid(inputs.marker_path)) return RpmInstallState::Managed;
  return RpmInstallState::Inconsistent;
}

std::optional<std::string_view> install_family_update_refusal(const InstallFamilyInputs& inputs) {
  // All inputs are read before the marker, and the marker even when Flatpak decides.
  const bool flatpak = inputs.env("FLATPAK_ID").has_value();
  const RpmInstallState state = rpm_install_state(inputs);
  // The order sets which text wins: Flatpak before RPM, and RPM before the build's kind, so an
  // AppImage build running from the RPM path gets an RPM refusal.
  if (flatpak) return kFlatpakRefusal;
  if (state == RpmInstallState::Managed) return kRpmManagedRefusal;
  if (state == RpmInstallState::Inconsistent) return kInconsistentRpmRefusal;
  if (inputs.package_kind != PackageKind::AppImage) return kOtherPackageRefusal;
  return std::nullopt;
}

}  // namespace pelmar::update
