/*
 * Turns a download's ledger into JSON text and back, and keeps a live copy of it in step with that
 * text during a run. Loading yields a plain record, which the live ledger takes over and extends
 * with one serialized string per entry and a hash index of positions. Lookups go through the
 * index; changes must touch the list, the strings and the index together, since the written text
 * is joined from the strings while lookups read the list.
 */
#include "download/download_ledger.h"

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "download/local_names.h"

namespace pelmar::core {

std::string download_ledger_key(const ManifestFile& file, std::size_t index) {
  return download_file_key(file) + ":" + std::to_string(index);
}

std::string download_ledger_name(std::string_view download_id) {
  return ".pelmar-" + safe_name_with_crc(download_id) + ".download.json";
}

DownloadTransferResume load_download_ledger(const PinnedDir& folder, std::string_view download_id) {
  DownloadTransferResume fresh;
  fresh.download_id = std::string(download_id);
  const Result<std::optional<std::string>> bytes =
      folder.read_regular(download_ledger_name(download_id));
  if (!bytes || !*bytes) return fresh;
  Result<DownloadTransferResume> ledger = read_record<DownloadTransferResume>(**bytes);
  // The stored id is compared as well as the file name, so a record naming another download is not
  // taken over.
  if (!ledger || ledger->version != kDownloadLedgerVersion || ledger->download_id != download_id) {
    return fresh;
  }
  return std::move(*ledger);
}

namespace {

std::vector<std::string> entry_texts_of(const std::vector<DownloadCompletedFile>& entries) {
  std::vector<std::string> texts;
  texts.reserve(entries.size());
  for (const DownloadCompletedFile& entry : entries) {
    texts.push_back(write_record(entry, JsonStyle::Compact));
  }
  return texts;
}

// The compact record, its entries given as their own compact text (which is what they
// are inside the whole).
std::string ledger_text(const DownloadTransferResume& ledger,
                        const std::vector<std::string>& entry_texts) {
  // Written by hand, so names and order must follow json_schema for DownloadTransferResume. The id
  // goes through write_json to be quoted and escaped.
  std::string text = "{\"version\":" + std::to_string(ledger.version) +
                     ",\"downloadId\":" + write_json(Json(ledger.download_id), JsonStyle::Compact) +
                     ",\"completed\":[";
  // Two bytes for the closing "]}" and one comma per entry, one more than needed: entries of 100
  // and 120 bytes add 2 + 2 + 220.
  std::size_t length = text.size() + 2 + entry_texts.size();
  for (const std::string& entry : entry_texts) length += entry.size();
  text.reserve(length);
  for (std::size_t i = 0; i < entry_texts.size(); ++i) {
    if (i != 0) text += ',';
    text += entry_texts[i];
  }
  text += "]}";
  return text;
}

}  // namespace

Status write_download_ledger(const PinnedDir& folder, std::string_view download_id,
                             const std::string& text) {
  return write_file_atomically(folder, download_ledger_name(download_id), text,
                               "persist download ledger");
}

Status persist_download_ledger(const PinnedDir& folder, const DownloadTransferResume& ledger) {
  return write_download_ledger(folder, ledger.download_id,
                               ledger_text(ledger, entry_texts_of(ledger.completed)));
}

void remove_download_ledger(const PinnedDir& folder, std::string_view download_id) {
  static_cast<void>(folder.remove(download_ledger_name(download_id)));
}

std::size_t LiveDownloadLedger::KeyHash::operator()(std::string_view key) const {
  return std::hash<std::string_view>{}(key);
}

std::size_t LiveDownloadLedger::KeyHash::operator()(std::size_t position) const {
  // A position must hash exactly as its key's text does, or a lookup by text would miss it.
  return (*this)(std::string_view((*entries)[position].file_key));
}

// The index keeps a pointer to the vector object, not to its elements, so it survives
// reallocation.
LiveDownloadLedger::LiveDownloadLedger(DownloadTransferResume loaded, std::size_t room)
    : ledger_(std::move(loaded)),
      entry_texts_(entry_texts_of(ledger_.completed)),
      first_(0, KeyHash{&ledger_.completed}, KeyEqual{&ledger_.completed}) {
  const std::size_t entries = ledger_.completed.size() + room;
  ledger_.completed.reserve(entries);
  entry_texts_.reserve(entries);
  first_.reserve(entries);
  index_entries();
}

void LiveDownloadLedger::index_entries() {
  first_.clear();
  // Inserting a position whose key is already present does nothing, so keys a, b, a leave
  // positions 0 and 1.
  for (std::size_t i = 0; i < ledger_.completed.size(); ++i) first_.insert(i);
}

const DownloadCompletedFile* LiveDownloadLedger::find(std::string_view file_key) const {
  const auto found = first_.find(file_key);
  return found == first_.end() ? nullptr : &ledger_.completed[*found];
}

// Compacts both lists in place, keeping order: forgetting a in a, b, a, c moves b to 0 and c to 1,
// then cuts to 2. `file_key` must not view a key stored in this list, because the moves would
// change it midway.
bool LiveDownloadLedger::forget(std::string_view file_key) {
  // A new key ends here without walking the list, which keeps record_file cheap.
  if (!first_.contains(file_key)) return false;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < ledger_.completed.size(); ++i) {
    if (ledger_.completed[i].file_key == file_key) continue;
    if (kept != i) {
      ledger_.completed[kept] = std::move(ledger_.completed[i]);
      entry_texts_[kept] = std::move(entry_texts_[i]);
    }
    ++kept;
  }
  ledger_.completed.resize(kept);
  entry_texts_.resize(kept);
  // Positions have shifted, so the index is rebuilt before anything looks up through it.
  index_entries();
  return true;
}

void LiveDownloadLedger::record_file(DownloadCompletedFile entry) {
  forget(entry.file_key);
  // Serialized before the entry is moved from.
  entry_texts_.push_back(write_record(entry, JsonStyle::Compact));
  ledger_.completed.push_back(std::move(entry));
  // Comes after the push, because hashing the position reads the key from the list.
  first_.insert(ledger_.completed.size() - 1);
}

std::string LiveDownloadLedger::text() const { return ledger_text(ledger_, entry_texts_); }

Status LiveDownloadLedger::persist(const PinnedDir& folder) const {
  return write_download_ledger(folder, ledger_.download_id, text());
}

}  // namespace pelmar::core
