#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/http_client_settings.h"
#include "base/result.h"
#include "update/package_kind.h"
#include "update/release_manifest.h"

namespace pelmar::update {

// The update component's configuration: built into the program, injected by tests.
struct UpdaterSettings {
  // The release manifest's URL: https, or http to this computer only.
  std::string endpoint;
  // Base64 of the minisign public-key file whose secret key signs every download.
  std::string public_key;
  std::string current_version;
  // The manifest is read into memory, the download into a file beside the AppImage;
  // both are capped (the download also in its unpacked size).
  std::uint64_t manifest_cap = 1024 * 1024;
  std::uint64_t download_cap = std::uint64_t{1} << 30;
  // The system's certificate store and the program's user agent by default.
  core::HttpClientSettings http{};
};

// The settings this build carries (PELMAR_UPDATE_ENDPOINT, PELMAR_UPDATE_PUBKEY and the
// version).
UpdaterSettings built_in_updater_settings();

// Fetches the release manifest and answers the offered newer release for a build of
// `kind` (which chooses the platform entry), or nullopt when there is none. Fails with the
// configuration's texts ("Updater does not have any endpoints set.", "The configured updater
// endpoint must use a secure protocol like `https`.", "Updater does not have a public key set."), a
// transport error, or kInvalidManifest and the other manifest texts of read_release_manifest.
core::Result<std::optional<OfferedUpdate>> check_release(const UpdaterSettings& settings,
                                                         PackageKind kind);

// Downloads the offer into a hidden folder beside `appimage`, verifies its minisign
// signature with the configured key, unpacks it when it is a gzip archive, and only
// then puts it in place of `appimage`; the folder is removed whatever the outcome.
// A status outside 2xx fails with "Download request failed with status: {code}
// {reason}"; every failure leaves `appimage` as it was.
core::Status install_release(const UpdaterSettings& settings, const OfferedUpdate& offer,
                             const std::filesystem::path& appimage);

}  // namespace pelmar::update
