#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "api/download_records.h"
#include "base/json.h"
#include "base/pinned_dir.h"
#include "base/result.h"

namespace pelmar::core {

// The ledger of one download: a small file in the destination folder that lists every
// file of the download already published whole, so that a rerun after an interruption
// checks those files instead of fetching them again.

inline constexpr std::uint8_t kDownloadLedgerVersion = 1;

// One published file.
struct DownloadCompletedFile {
  // The file's download_file_key(), ":" and its 0-based position in the manifest.
  std::string file_key;
  // Relative to the destination, "/" between components.
  std::string relative_path;
  std::uint64_t file_size = 0;
  std::uint32_t crc32 = 0;

  friend bool operator==(const DownloadCompletedFile&, const DownloadCompletedFile&) = default;
};

constexpr auto json_schema(JsonTag<DownloadCompletedFile>) {
  return json_record("struct DownloadCompletedFile",
                     json_required("fileKey", &DownloadCompletedFile::file_key),
                     json_required("relativePath", &DownloadCompletedFile::relative_path),
                     json_required("fileSize", &DownloadCompletedFile::file_size),
                     json_required("crc32", &DownloadCompletedFile::crc32));
}

// The ledger; `completed` is in publication order.
struct DownloadTransferResume {
  std::uint8_t version = kDownloadLedgerVersion;
  std::string download_id;
  std::vector<DownloadCompletedFile> completed;

  friend bool operator==(const DownloadTransferResume&, const DownloadTransferResume&) = default;
};

constexpr auto json_schema(JsonTag<DownloadTransferResume>) {
  return json_record("struct DownloadTransferResume",
                     json_required("version", &DownloadTransferResume::version),
                     json_required("downloadId", &DownloadTransferResume::download_id),
                     json_required("completed", &DownloadTransferResume::completed));
}

// An entry's `file_key` for the manifest's file at `index`: the same manifest file at
// another position is another file.
std::string download_ledger_key(const ManifestFile& file, std::size_t index);

// The ledger's file name in the destination folder:
// ".pelmar-{safe_name_with_crc(download_id)}.download.json".
std::string download_ledger_name(std::string_view download_id);

// The ledger of `download_id` in the pinned `folder` as written, duplicates and all,
// when it is a regular file (not a link) that reads strictly (object or array form),
// has version 1 and belongs to `download_id`. Anything else (missing, unreadable,
// invalid, another version or download) gives an empty ledger of this download; the
// old file stays until the first persist replaces it. Never fails.
DownloadTransferResume load_download_ledger(const PinnedDir& folder, std::string_view download_id);

// Replaces the ledger file of `ledger.download_id` in `folder` whole with the compact
// record (write_file_atomically, label "persist download ledger"); on failure the
// previous file stays.
Status persist_download_ledger(const PinnedDir& folder, const DownloadTransferResume& ledger);

// Replaces the ledger file of `download_id` in `folder` whole with `text`
// (write_file_atomically, label "persist download ledger").
Status write_download_ledger(const PinnedDir& folder, std::string_view download_id,
                             const std::string& text);

// Removes the ledger file of `download_id` from `folder`; failures are ignored.
void remove_download_ledger(const PinnedDir& folder, std::string_view download_id);

// A ledger kept up to date through a run: the record together with each entry's
// compact JSON, so that rewriting the whole file copies the entries' text instead of
// serializing each of them again, and an index of the keys, so that looking a file up
// or recording it does not walk the whole list. Its file is byte for byte the one
// persist_download_ledger writes for record().
class LiveDownloadLedger {
 public:
  // `room`: entries expected besides those loaded, made room for at once (a list that
  // grows by doubling would hold up to twice what it needs).
  explicit LiveDownloadLedger(DownloadTransferResume loaded, std::size_t room = 0);
  // The index refers to this object's own list.
  LiveDownloadLedger(const LiveDownloadLedger&) = delete;
  LiveDownloadLedger& operator=(const LiveDownloadLedger&) = delete;

  const DownloadTransferResume& record() const { return ledger_; }
  // The first entry with `file_key`, or null.
  const DownloadCompletedFile* find(std::string_view file_key) const;
  // Drops every entry with `file_key`; answers whether there was one.
  bool forget(std::string_view file_key);
  // Records a published file at the end, replacing every earlier entry of its key.
  void record_file(DownloadCompletedFile entry);
  // The file's whole text, as persist_download_ledger writes it for record().
  std::string text() const;
  // As persist_download_ledger.
  Status persist(const PinnedDir& folder) const;

 private:
  // The index holds positions in the list and reads their keys there, looked up by a
  // key's text: a ledger of many files keeps each key once.
  struct KeyHash {
    using is_transparent = void;
    const std::vector<DownloadCompletedFile>* entries;
    std::size_t operator()(std::string_view key) const;
    std::size_t operator()(std::size_t position) const;
  };
  struct KeyEqual {
    using is_transparent = void;
    const std::vector<DownloadCompletedFile>* entries;
    std::string_view key(std::string_view key) const { return key; }
    std::string_view key(std::size_t position) const { return (*entries)[position].file_key; }
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
      return key(a) == key(b);
    }
  };

  void index_entries();

  DownloadTransferResume ledger_;
  std::vector<std::string> entry_texts_;  // one per entry of ledger_.completed
  // The position of each key's first entry.
  std::unordered_set<std::size_t, KeyHash, KeyEqual> first_;
};

}  // namespace pelmar::core
