#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "api/download_records.h"
#include "base/result.h"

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
// " ({uuid})" suffixes that unique_download_path() may add to it.
inline constexpr std::size_t kMaxLocalNameBytes = 200;

// The sender's path (relativePath when it is not blank, else fileName) as a relative
// path that stays under the destination: "\" and "/" both separate; blank, ".", ".."
// pieces are dropped; control characters and "*:<>?| are replaced by "_"; trailing
// dots and blanks removed; reserved device names (CON, PRN, AUX, NUL, COM1-9, LPT1-9
// before the first ".", any case) get a leading "_"; a piece over kMaxLocalNameBytes
// is cut at a character boundary, keeping a short extension. Nothing left gives
// "download.bin".
std::filesystem::path local_download_path(const ManifestFile& file);

// `target` when nothing exists under that name (lstat), else the first free
// "{stem} ({n}){ext}" for n = 1..999, else "{stem} ({uuid}){ext}" untested. The
// extension starts at the last "." unless that is the name's first character. A name
// that exists and any lstat failure other than a missing name count as taken. The
// name may be taken by someone else before it is used: publication does not rely on it.
std::filesystem::path unique_download_path(const std::filesystem::path& target);

// Creates the folders of `local_path` under `destination` (as the caller gave it; it
// must exist) one by one and answers the free name for the file in them
// (unique_download_path). A folder component that exists as anything but a real
// directory, a symbolic link included, is refused: nothing is ever written through a
// link planted inside the destination. Failures: Other "download path contains an
// unsafe component", "download folder component is not a safe directory: {folder}",
// "download path escapes the selected folder", "download path does not contain a file
// name"; Io with the system's text when a folder cannot be inspected or created or a
// canonical path cannot be computed.
Result<std::filesystem::path> prepare_download_target(const std::filesystem::path& destination,
                                                      const std::filesystem::path& local_path);

// Moves the finished `partial` onto `target`, or onto the next free name when `target`
// is taken, even if it is taken between the check and the rename: the rename never
// replaces anything (renameat2 RENAME_NOREPLACE). The folder is synced. Answers the
// published path. `before_rename`, when given, runs before each attempt with the name
// about to be taken, and its failure ends the publication with nothing moved. Failures:
// Io "publish download without clobbering {candidate}: {text}" (also when only the
// folder sync failed and the file is already published).
Result<std::filesystem::path> publish_download(
    const std::filesystem::path& partial, const std::filesystem::path& target,
    const std::function<Status(const std::filesystem::path&)>& before_rename = {});

// The published file's path relative to `destination` (as the caller gave it), with
// "/" between components and invalid UTF-8 replaced: the ledger's relativePath.
// Other "download destination escaped selected folder" when `published` does not lie
// under `destination`.
Result<std::string> published_relative_path(const std::filesystem::path& destination,
                                            const std::filesystem::path& published);

// The file a ledger entry names, when it may still be the published copy: a relative
// path without root, "." first or ".." anywhere, whose folders are real directories,
// ending in a regular file (not a link) of `size` bytes that lies inside the
// destination. Otherwise nullopt. Io when a canonical path cannot be computed.
Result<std::optional<std::filesystem::path>> recorded_download_file(
    const std::filesystem::path& destination, std::string_view relative_path, std::uint64_t size);

}  // namespace pelmar::core
