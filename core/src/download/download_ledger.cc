#include "download/download_ledger.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/fs.h"
#include "base/whole_file.h"
#include "download/local_names.h"

namespace pelmar::core {

namespace fs = std::filesystem;

fs::path download_ledger_path(const fs::path& destination, std::string_view download_id) {
  return destination / (".pelmar-" + safe_name_with_crc(download_id) + ".download.json");
}

DownloadTransferResume load_download_ledger(const fs::path& path, std::string_view download_id) {
  DownloadTransferResume fresh;
  fresh.download_id = std::string(download_id);
  const std::optional<std::string> bytes = read_whole_file(path);
  if (!bytes) return fresh;
  Result<DownloadTransferResume> ledger = read_record<DownloadTransferResume>(*bytes);
  if (!ledger || ledger->version != kDownloadLedgerVersion || ledger->download_id != download_id) {
    return fresh;
  }
  return std::move(*ledger);
}

Status persist_download_ledger(const fs::path& path, const DownloadTransferResume& ledger) {
  return write_file_atomically(path, write_record(ledger, JsonStyle::Compact),
                               "persist download ledger");
}

const DownloadCompletedFile* find_completed_file(const DownloadTransferResume& ledger,
                                                 std::string_view file_key) {
  const auto found =
      std::find_if(ledger.completed.begin(), ledger.completed.end(),
                   [&](const DownloadCompletedFile& entry) { return entry.file_key == file_key; });
  return found == ledger.completed.end() ? nullptr : &*found;
}

bool forget_completed_file(DownloadTransferResume& ledger, std::string_view file_key) {
  return std::erase_if(ledger.completed, [&](const DownloadCompletedFile& entry) {
           return entry.file_key == file_key;
         }) != 0;
}

void record_completed_file(DownloadTransferResume& ledger, DownloadCompletedFile entry) {
  forget_completed_file(ledger, entry.file_key);
  ledger.completed.push_back(std::move(entry));
}

}  // namespace pelmar::core
