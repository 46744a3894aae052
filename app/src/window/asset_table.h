#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pelmar::app {

// One page file: its path key ("/index.html") and its Brotli-compressed bytes.
struct AssetEntry {
  std::string_view path;
  std::span<const unsigned char> brotli;
};

// Content-security-policy hash sources ("'sha256-...'") of one HTML page.
struct PageDigests {
  std::string_view page;
  std::span<const std::string_view> digests;
};

// The page's files, compiled into the executable and decompressed on every lookup (the
// page loads once per window, so nothing is cached). Immutable: lookups may run on any
// thread at once.
class EmbeddedAssetTable {
 public:
  // `entries` and `pages` sorted by path, as the build generates them.
  constexpr EmbeddedAssetTable(std::span<const AssetEntry> entries,
                               std::span<const std::string_view> global_digests,
                               std::span<const PageDigests> pages)
      : entries_(entries), global_digests_(global_digests), pages_(pages) {}

  // The plain bytes of the file at exactly `path`, or nothing for an unknown path or a
  // stream that does not decompress.
  std::optional<std::string> lookup_asset(std::string_view path) const;
  // Every entry with its stored (compressed) bytes, in index order.
  std::span<const AssetEntry> list_assets() const { return entries_; }
  // The page's own digests and the page-wide ones.
  std::vector<std::string_view> csp_digests_for_page(std::string_view html_path) const;

 private:
  std::span<const AssetEntry> entries_;
  std::span<const std::string_view> global_digests_;
  std::span<const PageDigests> pages_;
};

// Generated at build time from the page's files.
const EmbeddedAssetTable& embedded_asset_table();
// The bridge script the window injects into the page at document start; its digest is
// the table's page-wide script digest.
std::string_view bridge_script();

}  // namespace pelmar::app
