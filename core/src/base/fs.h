#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/unique_fd.h"

namespace pelmar::core {

// Durable file writes of the core. Every descriptor is opened close-on-exec; every
// failure is an Io error whose text ends in the system's "<description> (os error N)".

// Writes every byte to `fd`, repeating after interruptions and short writes. A write
// that the system accepts with zero bytes fails with "failed to write whole buffer".
Status write_all(int fd, std::string_view bytes);

// Flushes the directory that holds `path` (trailing "/" and "." pieces ignored; "."
// when the path has no parent). File systems that cannot sync a directory (EINVAL,
// EOPNOTSUPP, ENOSYS) count as success so that they never fail a write.
Status sync_parent_dir(const std::filesystem::path& path);

// The hidden temporary name beside `target`: ".{name}.{uuid}.tmp", where a final name
// that is not UTF-8 is converted lossily and a target without a final normal name
// (a root, or ending in "..") uses "resume" and keeps the temporary inside itself.
std::filesystem::path atomic_temp_path(const std::filesystem::path& target, std::string_view uuid);

// The final name whose temporary `name` is, as atomic_temp_path names it for a UTF-8
// name (".{target}.{uuid}.tmp", a canonical UUID), or nothing for any other name.
std::optional<std::string> atomic_temp_target(std::string_view name);

// Replaces `target` as a whole: a new 0600 temporary file beside it, the bytes
// written and data-synced, renamed over the target (a symbolic link there is itself
// replaced), and the directory synced. Until the rename the target is untouched; the
// temporary file is removed when a step fails. Errors are Io with the system's text.
Status write_file_atomically_task(const std::filesystem::path& target, std::string_view bytes);

// write_file_atomically_task for a caller's step named by `label`: failures become
// Io "{label}: {text}", an escaped exception Other "{label} task panicked: {what}".
Status write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                             std::string_view label);

// Appends one finished journal line at the end of `journal`, created 0600 when missing
// (an existing one keeps its mode); a symbolic link at the path is refused. Answers
// the open journal for sync_journal. Nothing is undone on failure: the line may be
// partly written.
Result<UniqueFd> append_journal_line(const std::filesystem::path& journal, std::string_view line);

// Makes the journal's lines durable: its data through `journal`, then the directory
// that holds `path`.
Status sync_journal(const UniqueFd& journal, const std::filesystem::path& path);

// Replaces a small private file (settings, sign-in state) whole, as
// write_file_atomically_task does, so a crash leaves either the old or the new text
// and never a secret readable by others. A symbolic link at the path is refused.
// Failures are Io "failed to write {path}: {reason}".
Status write_private_file(const std::filesystem::path& path, std::string_view bytes);

enum class RenameOutcome { kRenamed, kTargetExists };

// Moves `from` to `to` only when `to` does not exist (renameat2 RENAME_NOREPLACE);
// an existing entry at `to`, of any kind, answers kTargetExists and both stay as
// they were. No fallback: a file system without the flag fails. The directory is
// not synced here. A path holding a NUL byte fails with "source path contains NUL"
// or "destination path contains NUL".
Result<RenameOutcome> rename_no_replace(const std::filesystem::path& from,
                                        const std::filesystem::path& to);

}  // namespace pelmar::core
