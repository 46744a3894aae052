/*
 * Turns a release manifest's JSON into an offer, or into an empty success when its version is not
 * newer. read_release_manifest takes the texts through optional_text, then finds the download in
 * the platforms object or, when that is absent or null, at the top level. The version comparison
 * comes last, so a malformed date or download is an error even for a release that would not be
 * offered.
 */
#include "update/release_manifest.h"

#include "base/json.h"
#include "base/url.h"
#include "update/pub_date.h"

namespace pelmar::update {
namespace {

core::CoreError invalid_manifest() { return core::CoreError::other(std::string(kInvalidManifest)); }

// A member that must be a string when present; a wrong type makes the manifest invalid.
core::Result<std::optional<std::string>> optional_text(const core::Json& object,
                                                       std::string_view key) {
  const auto found = object.find(std::string(key));
  // An explicit null counts as absent, so callers have one case for both.
  if (found == object.end() || found->is_null()) return std::optional<std::string>();
  if (!found->is_string()) return invalid_manifest();
  return std::optional<std::string>(found->get<std::string>());
}

struct Download {
  std::string url;
  std::string signature;
};

core::Result<Download> download_of(const core::Json& object, bool in_platforms) {
  auto url = PELMAR_TRY(optional_text(object, "url"));
  auto signature = PELMAR_TRY(optional_text(object, "signature"));
  // Inside platforms a missing field spoils the whole manifest; at the top level the error names
  // the field instead.
  if (in_platforms && (!url || !signature)) return invalid_manifest();
  if (!url) return core::CoreError::other("the `url` field was not set on the updater response");
  if (!signature) {
    return core::CoreError::other("the `signature` field was not set on the updater response");
  }
  // The parse is only a check; the download keeps the URL as the manifest wrote it.
  if (!core::Url::parse(*url)) return invalid_manifest();
  return Download{std::move(*url), std::move(*signature)};
}

std::string key_list(const std::vector<std::string>& keys) {
  std::string out = "[";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    out += (i == 0 ? "\"" : ", \"") + keys[i] + "\"";
  }
  return out + "]";
}

core::Result<Download> platform_download(const core::Json& platforms, PackageKind kind) {
  if (!platforms.is_object()) return invalid_manifest();
  for (const auto& [key, entry] : platforms.items()) {
    if (!entry.is_object()) return invalid_manifest();
    // Every entry is checked, including those for other systems, so one bad entry rejects the
    // manifest even if this build's own entry is good. The value is dropped; only a failure
    // matters here.
    PELMAR_TRY(download_of(entry, true));
  }
  const std::vector<std::string> keys = platform_keys(kind);
  for (const std::string& key : keys) {
    // Keys come most specific first and the first one present decides. A deb build on x86-64 takes
    // "linux-x86_64-deb" if it exists, otherwise "linux-x86_64".
    if (platforms.contains(key)) return download_of(platforms.at(key), true);
  }
  return core::CoreError::other("None of the fallback platforms `" + key_list(keys) +
                                "` were found in the response `platforms` object");
}

}  // namespace

core::Result<std::optional<OfferedUpdate>> read_release_manifest(std::string_view body,
                                                                 const SemVer& current,
                                                                 PackageKind kind) {
  auto parsed = core::parse_json(body);
  if (!parsed || !parsed->is_object()) return invalid_manifest();
  const core::Json& manifest = *parsed;

  auto version_text = PELMAR_TRY(optional_text(manifest, "version"));
  // "name" stands in only when "version" is absent or null. A version of the wrong type has
  // already failed, and one that does not parse as SemVer fails below without trying "name".
  if (!version_text) version_text = PELMAR_TRY(optional_text(manifest, "name"));
  if (!version_text) return invalid_manifest();
  const std::optional<SemVer> version = SemVer::parse(*version_text);
  if (!version) return invalid_manifest();

  auto notes = PELMAR_TRY(optional_text(manifest, "notes"));
  std::optional<std::string> pub_date;
  // An absent date is skipped, but one that is present and malformed ends the read with
  // format_pub_date's own text.
  if (auto raw = PELMAR_TRY(optional_text(manifest, "pub_date"))) {
    pub_date = PELMAR_TRY(format_pub_date(*raw));
  }
  const auto platforms = manifest.find("platforms");
  // An empty platforms object still selects the first branch and fails there for want of a key; a
  // top-level url is not used as a fallback.
  const Download download = (platforms != manifest.end() && !platforms->is_null())
                                ? PELMAR_TRY(platform_download(*platforms, kind))
                                : PELMAR_TRY(download_of(manifest, false));

  // Equal versions also give no offer, so an installation that is up to date is not offered its
  // own release again.
  if (compare(*version, current) <= 0) return std::optional<OfferedUpdate>();
  return std::optional<OfferedUpdate>(OfferedUpdate{
      .version = std::move(*version_text),
      .notes = std::move(notes),
      .pub_date = std::move(pub_date),
      .url = download.url,
      .signature = download.signature,
  });
}

}  // namespace pelmar::update
