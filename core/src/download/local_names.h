#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "api/download_records.h"
#include "base/pinned_dir.h"
#include "base/result.h"
#include "base/unique_fd.h"

namespace pelmar::core {

// How a file sent from anywhere gets a name in the user's folder: the sender's path
// made safe, the working-file names derived from it, the folders under the destination
// (never through a symbolic link), and publication that never replaces a file.

// The stable key of a manifest file across runs: up to 64 of the `fileId`'s ASCII
// letters, digits, "-" and "_"; when that leaves nothing, "legacy-" and the CRC-32 of
// relativePath (empty when absent), NUL, fileName, NUL, sizeBytes in decimal, as 8
// lower-case hex digits.
std::string download_file_key(const ManifestFile& file);

// A name piece for the hidden files placed in a user's folder: up to 64 of the name's
// ASCII letters, digits, "-" and "_" ("download" when none), "-" and the CRC-32 of the
// whole name as 8 lower-case hex digits.
std::string safe_name_with_crc(std::string_view name);

// The longest local name piece in bytes. Senders on other systems may use names of
// up to 255 UTF-16 units, which in UTF-8 can pass the 255 bytes a Linux name may
// hold; such a name is shortened so that it fits, together with the " (999)" and
// " ({uuid})" suffixes that unique_download_name() may add to it.
inline constexpr std::size_t kMaxLocalNameBytes = 200;

// The sender's path (relativePath when it is not blank, else fileName) as a relative
// path that stays under the destination: "\" and "/" both separate; blank, ".", ".."
// pieces are dropped; control characters and "*:<>?| are replaced by "_"; trailing
// dots and blanks removed; reserved device names (CON, PRN, AUX, NUL, COM1-9, LPT1-9
// before the first ".", any case) get a leading "_"; a piece over kMaxLocalNameBytes
// is cut at a character boundary, keeping a short extension. Nothing left gives
// "download.bin".
std::filesystem::path local_download_path(const ManifestFile& file);

// `name` when nothing exists under it in `folder` (fstatat, links not followed), else
// the first free "{stem} ({n}){ext}" for n = 1..999, else "{stem} ({uuid}){ext}"
// untested. The extension starts at the last "." unless that is the name's first
// character. A name that exists and any failure other than a missing name count as
// taken, and so does a name for which `reserved` answers true (one promised to a file
// not yet published). The name may be taken by someone else before it is used:
// publication does not rely on it.
std::string unique_download_name(
    const PinnedDir& folder, const std::string& name,
    const std::function<bool(const std::string&)>& reserved = {});

// Where a file is to be published: its pinned folder and the free name in it.
struct DownloadTarget {
  PinnedDir folder;
  std::string name;
};

// Creates the folders of `local_path` under the pinned `destination` one by one, each
// made and opened relative to the one above it, and answers the innermost folder,
// pinned, with the free name for the file in it (unique_download_name). A folder
// component that exists as anything but a real directory, a symbolic link included, is
// refused, and a folder replaced by a link after it was opened is not followed: nothing
// is ever written outside the destination. Failures: Other "download path contains an
// unsafe component", "download folder component is not a safe directory: {folder}",
// "download path does not contain a file name"; Io with the system's text when a
// folder cannot be opened or created.
Result<DownloadTarget> prepare_download_target(const PinnedDir& destination,
                                               const std::filesystem::path& local_path);

// The published file's path relative to `destination` (as the caller gave it), with
// "/" between components and invalid UTF-8 replaced: the ledger's relativePath.
// Other "download destination escaped selected folder" when `published` does not lie
// under `destination`.
Result<std::string> published_relative_path(const std::filesystem::path& destination,
                                            const std::filesystem::path& published);

// The folder that holds the file a ledger entry names, opened one name at a time from
// `destination` (a second handle on `destination` itself for a name without folders),
// never through a link: nothing for a relative path with a root, "." first or ".."
// anywhere, or when a folder on the way is missing or anything but a real directory.
Result<std::optional<PinnedDir>> recorded_download_folder(const PinnedDir& destination,
                                                          std::string_view relative_path);

// The file a ledger entry names, when it may still be the published copy, opened
// read-only: in the folder recorded_download_folder() opens, a regular file (not a
// link) of `size` bytes. Otherwise nullopt.
Result<std::optional<UniqueFd>> recorded_download_file(const PinnedDir& destination,
                                                       std::string_view relative_path,
                                                       std::uint64_t size);

}  // namespace pelmar::core
