/*
 * Clears leftovers in two passes after a finished download. The files are first grouped by folder,
 * so that each folder is opened once and its orphaned resume records are handled for all its file
 * keys together. Then the temporaries of the ledger writes are removed from the destination. A
 * failure in one folder does not stop the others or the ledger pass.
 */
#include "download/finished_leftovers.h"

#include <map>
#include <optional>
#include <set>

#include "download/download_ledger.h"
#include "download/local_names.h"
#include "download/partial_claim.h"

namespace pelmar::core {
namespace {

// The files of one folder: one of them, to open the folder by, and their file keys.
struct FolderFiles {
  std::string_view a_file;
  std::set<std::string_view> file_keys;
};

// The folder's part of a ledger entry's relative path: what precedes its last "/".
std::string_view folder_of(std::string_view relative_path) {
  const std::size_t slash = relative_path.rfind('/');
  // "a/b/c.bin" gives "a/b"; a bare "c.bin" gives the empty view, which stands for the destination
  // itself.
  return slash == std::string_view::npos ? std::string_view() : relative_path.substr(0, slash);
}

void take_back_records(const PinnedDir& folder, PartialListings& listings,
                       const std::set<std::string_view>& file_keys) {
  std::set<std::string> looked_at;  // partials, as keys that end alike share names
  for (const std::string_view key : file_keys) {
    const Result<PartialNamesFound> found = listings.candidates(folder, key);
    if (!found) return;
    for (const auto& [partial, temps] : records_by_partial(*found)) {
      // The key is matched before the insert, so a partial turned down for one key can still be
      // handled under its own.
      if (!is_partial_of_file(partial, key) || !looked_at.insert(partial).second) continue;
      remove_orphan_resume_record(folder, partial, download_resume_name(partial), temps);
    }
  }
}

}  // namespace

void take_back_finished_leftovers(const PinnedDir& destination, PartialListings& listings,
                                  std::string_view download_id,
                                  const std::vector<FinishedFile>& files) {
  // The map holds views into the strings of `files`, which must stay unchanged while it is used.
  std::map<std::string_view, FolderFiles> folders;
  for (const FinishedFile& file : files) {
    FolderFiles& folder = folders[folder_of(file.relative_path)];
    folder.a_file = file.relative_path;
    folder.file_keys.insert(file.file_key);
  }
  for (const auto& [name, folder_files] : folders) {
    const Result<std::optional<PinnedDir>> folder =
        recorded_download_folder(destination, folder_files.a_file);
    // Both a failed open and an absent folder skip the group.
    if (folder && *folder) take_back_records(**folder, listings, folder_files.file_keys);
  }
  const Result<std::vector<std::string>> ledger_temps =
      listings.write_temps(destination, download_ledger_name(download_id));
  if (!ledger_temps) return;
  for (const std::string& temp : *ledger_temps) static_cast<void>(destination.remove(temp));
}

}  // namespace pelmar::core
