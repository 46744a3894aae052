/*
 * Fetches the release manifest to find an offer, and downloads, verifies and installs that offer.
 * Both operations validate the settings first and share one fetch routine that streams the body to
 * a sink. The manifest collects in memory, while the download goes to a staging file that is
 * checked and unpacked through its open descriptor. The installed AppImage is replaced only by the
 * last step.
 */
#include "update/updater.h"

#include <functional>
#include <utility>

#include "base/fs.h"
#include "base/http_client.h"
#include "base/http_redirect.h"
#include "base/url.h"
#include "update/appimage_swap.h"
#include "update/minisign.h"
#include "update/update_archive.h"

namespace pelmar::update {
namespace {

core::CoreError other(std::string text) { return core::CoreError::other(std::move(text)); }

// Plain http only to this computer (the development service); https everywhere else.
bool secure_enough(const core::Url& url) {
  if (url.scheme() == "https") return true;
  return url.scheme() == "http" && core::is_loopback_host(url);
}

// The order decides which text the user sees: a missing endpoint is reported as missing, not as
// insecure.
core::Status check_settings(const UpdaterSettings& settings) {
  if (settings.endpoint.empty()) return other("Updater does not have any endpoints set.");
  auto url = core::Url::parse(settings.endpoint);
  if (!url || !secure_enough(*url)) {
    return other("The configured updater endpoint must use a secure protocol like `https`.");
  }
  if (settings.public_key.empty()) return other("Updater does not have a public key set.");
  return core::ok_status();
}

// An unlisted code gives empty text and fetch then leaves the reason off: 404 ends the message
// with "404 Not Found", 418 with just "418".
std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 408:
      return "Request Timeout";
    case 410:
      return "Gone";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

// GETs `url` and hands its body to `sink` piece by piece, at most `cap` bytes.
// `failed_status` words the error for an answer outside 2xx.
core::Status fetch(const UpdaterSettings& settings, const std::string& url,
                   std::string_view accept, std::uint64_t cap, std::string_view failed_status,
                   const std::function<core::Status(std::string_view)>& sink) {
  auto client = PELMAR_TRY(core::HttpClient::create(settings.http));
  core::HttpRequest request{.url = url, .headers = {{"Accept", std::string(accept)}}};
  core::HttpResponse response = PELMAR_TRY(client->send(std::move(request)));
  // Tested before the body is read, so an error page never reaches the sink as manifest or
  // download data.
  if (response.status() < 200 || response.status() > 299) {
    std::string text = std::string(failed_status) + std::to_string(response.status());
    if (const std::string_view reason = reason_phrase(response.status()); !reason.empty()) {
      text += " " + std::string(reason);
    }
    return other(std::move(text));
  }
  return response.read_each(cap, sink);
}

}  // namespace

UpdaterSettings built_in_updater_settings() {
  return UpdaterSettings{
      .endpoint = PELMAR_UPDATE_ENDPOINT,
      .public_key = PELMAR_UPDATE_PUBKEY,
      .current_version = PELMAR_VERSION,
  };
}

core::Result<std::optional<OfferedUpdate>> check_release(const UpdaterSettings& settings,
                                                         PackageKind kind) {
  PELMAR_CHECK(check_settings(settings));
  // Parsed before the request, so an unusable running version fails without network access.
  const std::optional<SemVer> current = SemVer::parse(settings.current_version);
  if (!current)
    return other("the running version is not a semantic version: " + settings.current_version);
  std::string body;
  // The sink appends to `body` by reference, and `manifest_cap` bounds how far it can grow.
  const core::Status fetched =
      fetch(settings, settings.endpoint, "application/json", settings.manifest_cap,
            "Release manifest request failed with status: ", [&body](std::string_view piece) {
              body += piece;
              return core::ok_status();
            });
  // Whatever kept a readable manifest from arriving reads the same to the caller.
  if (!fetched) return other(std::string(kInvalidManifest));
  return read_release_manifest(body, *current, kind);
}

core::Status install_release(const UpdaterSettings& settings, const OfferedUpdate& offer,
                             const std::filesystem::path& appimage) {
  PELMAR_CHECK(check_settings(settings));
  // This URL comes from the manifest, not from the settings, so it has to pass the same protocol
  // rule as the endpoint.
  auto url = core::Url::parse(offer.url);
  if (!url || !secure_enough(*url))
    return other("the update download must use https: " + offer.url);
  // The download goes to a file beside the AppImage and is verified and unpacked from
  // there, so an update of any size needs little memory.
  const UpdateStaging staging = PELMAR_TRY(UpdateStaging::create(appimage));
  // Declared after `staging`, so the descriptor is closed before the staging object is destroyed.
  // The same holds for `unpacked`.
  const core::UniqueFd download = PELMAR_TRY(staging.create_file("download"));
  PELMAR_CHECK(fetch(settings, offer.url, "application/octet-stream", settings.download_cap,
                     "Download request failed with status: ",
                     [fd = download.get()](std::string_view piece) {
                       return core::write_all(fd, piece);
                     }));
  // The signature covers the file as downloaded, so this must come before the gzip test and the
  // unpacking: the archive reader then parses only bytes signed with the configured key.
  PELMAR_CHECK(verify_minisign(settings.public_key, offer.signature, download.get()));
  // Without the gzip mark the download is itself taken as the AppImage and installed directly.
  if (!PELMAR_TRY(is_gzip(download.get()))) return staging.install(download.get(), "download");
  const core::UniqueFd unpacked = PELMAR_TRY(staging.create_file("AppImage"));
  // The cap is applied again because a small archive can unpack to far more than its download
  // size. A failure midway leaves a partial file in the staging folder only.
  PELMAR_CHECK(extract_single_file(download.get(), unpacked.get(), settings.download_cap));
  return staging.install(unpacked.get(), "AppImage");
}

}  // namespace pelmar::update
