#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/pinned_dir.h"
#include "base/result.h"

namespace pelmar::core {

// The longest upload name the service accepts, in bytes.
inline constexpr std::size_t kMaxUploadNameBytes = 32768;

// One file an upload carries.
struct UploadEntry {
  // Where the file was found: the selected root as given, or the root joined with the
  // folder names below it. Never canonicalized; the canonical form serves only to drop
  // duplicates, and later steps resolve it again when they pin the file down. The
  // checks of the file's identity look at this path; its content is never read by it.
  std::filesystem::path path;
  // The upload name: the root's own name, then "/" and each name below it.
  std::string name;
  // From the scan's no-follow status read.
  std::uint64_t size = 0;
  // The selected folder the scan held open while it found the file (for a selected
  // file, the folder holding it), and the file's path below that folder: the only way
  // the file's content is reached. Shared by every entry of the same root.
  std::shared_ptr<const PinnedDir> folder;
  std::string below;
};

// The metadata files that operating systems leave in folders: "._*", a few exact
// names, and ".DS_Store", "Thumbs.db", "desktop.ini" in any ASCII letter case.
bool is_os_metadata_name(std::string_view name);

// The entries of one scan, each file kept once however often it is reached.
class UploadEntryList {
 public:
  // The one way an entry enters the list. A file already taken (by canonical path) is
  // dropped silently and keeps the name under which it was first found. Fails with Io
  // "{path}: {os text}" when the path cannot be resolved, or Other when the name is
  // over kMaxUploadNameBytes.
  Status add_upload_entry(UploadEntry entry);

  // The entries sorted by the bytes of their names; equal names keep the order found.
  std::vector<UploadEntry> take_sorted() &&;

 private:
  std::vector<UploadEntry> entries_;
  std::unordered_set<std::string> canonical_paths_;
};

// Turns the selected paths into the files an upload carries: files stand for
// themselves, folders are walked completely (symbolic links and special files inside
// them left out), metadata names skipped. Symbolic-link and special-file roots, names
// that are not UTF-8 and an empty result are refused; the first failure is the whole
// answer. Each root is held open from the moment it is read (a selected file by its
// folder) and walked only through that descriptor; the entries keep it open.
// Synchronous file-system work: run it on a worker.
Result<std::vector<UploadEntry>> collect_upload_roots(const std::vector<std::string>& paths);

}  // namespace pelmar::core
