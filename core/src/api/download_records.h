#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/answer_secrets.h"
#include "base/json.h"

namespace pelmar::core {

// The service's descriptions of a download session. The client only reads them; the
// manifest pages are read from an already parsed value, the rest from answer bytes.

// One file of a download: where its bytes are fetched from, and what they must be.
struct ManifestFile {
  std::optional<std::string> file_id;
  std::string file_name;
  std::optional<std::string> relative_path;
  std::uint64_t size_bytes = 0;
  std::optional<std::string> crc32;
  std::string url;
  std::optional<std::string> expires_at;
  // Absent is not false: only an explicit false makes the file come in one request.
  std::optional<bool> range_supported;

  friend bool operator==(const ManifestFile&, const ManifestFile&) = default;
};

constexpr auto json_schema(JsonTag<ManifestFile>) {
  return json_record(
      "struct ManifestFile",
      json_optional("fileId", &ManifestFile::file_id, JsonAbsent::Omit).aliases("id", "mediaId"),
      json_required("fileName", &ManifestFile::file_name).aliases("name"),
      json_optional("relativePath", &ManifestFile::relative_path, JsonAbsent::Omit),
      json_required<LenientU64>("sizeBytes", &ManifestFile::size_bytes).aliases("size"),
      json_optional("crc32", &ManifestFile::crc32, JsonAbsent::Omit),
      json_required("url", &ManifestFile::url),
      json_optional("expiresAt", &ManifestFile::expires_at, JsonAbsent::Omit),
      json_optional("rangeSupported", &ManifestFile::range_supported, JsonAbsent::Omit));
}

// A download session's manifest, or one page of it; every field may be absent.
struct Manifest {
  std::optional<std::string> download_id;
  std::optional<std::string> expires_at;
  std::vector<ManifestFile> files;
  std::optional<std::string> next_cursor;
  // The service's own description of the transfer, kept as it came.
  std::optional<Json> transfer;
  std::optional<std::string> title;

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

constexpr auto json_schema(JsonTag<Manifest>) {
  return json_record("struct Manifest",
                     json_optional("downloadId", &Manifest::download_id, JsonAbsent::Omit),
                     json_optional("expiresAt", &Manifest::expires_at, JsonAbsent::Omit),
                     json_defaulted("files", &Manifest::files),
                     json_optional("nextCursor", &Manifest::next_cursor, JsonAbsent::Omit),
                     json_optional("transfer", &Manifest::transfer, JsonAbsent::Omit),
                     json_optional("title", &Manifest::title, JsonAbsent::Omit));
}

// The answer that opens a download session: for a shared link or for new files of an
// incoming package. The manifest, when present, may be only its first page.
struct DownloadCreateResp {
  std::string download_id;
  std::optional<Manifest> manifest;

  friend bool operator==(const DownloadCreateResp&, const DownloadCreateResp&) = default;
};

constexpr auto json_schema(JsonTag<DownloadCreateResp>) {
  return json_record("struct DownloadCreateResp",
                     json_required("downloadId", &DownloadCreateResp::download_id),
                     json_optional("manifest", &DownloadCreateResp::manifest, JsonAbsent::Omit));
}

// Presigned storage URLs: an unreadable answer is reported without its body.
template <>
inline constexpr bool kAnswerCarriesSecrets<DownloadCreateResp> = true;

}  // namespace pelmar::core
