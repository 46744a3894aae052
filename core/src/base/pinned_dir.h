#pragma once

#include <sys/stat.h>

#include <compare>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/fs.h"
#include "base/result.h"
#include "base/unique_fd.h"

namespace pelmar::core {

// A folder held by an open descriptor, so that every later step works on the very
// folder that was checked, whatever is renamed or replaced along its path meanwhile.
// Children are reached one name at a time (`name` is a single path component: never
// empty, ".", ".." or holding "/"), and a child folder is opened without following a
// symbolic link. The path is kept for error texts and for callers that must name the
// folder; nothing here opens anything by it after the pin.
//
// Failures are Io with the system's text, unless said otherwise. Movable, not copyable;
// share() gives a second handle on the same folder.
class PinnedDir {
 public:
  // Opens the folder at `path` (close-on-exec, never blocking). `follow_last` follows a
  // symbolic link at the last component (a folder the user chose may be such a link);
  // without it a link there fails like anything else that is not a directory, with
  // ENOTDIR's text.
  static Result<PinnedDir> open(const std::filesystem::path& path, bool follow_last);

  PinnedDir(PinnedDir&&) noexcept = default;
  PinnedDir& operator=(PinnedDir&&) noexcept = default;
  PinnedDir(const PinnedDir&) = delete;
  PinnedDir& operator=(const PinnedDir&) = delete;

  int fd() const { return fd_.get(); }
  const std::filesystem::path& path() const { return path_; }
  // A second descriptor of the same folder.
  Result<PinnedDir> share() const;

  // The child folder `name`, never through a link: nothing (not an error) when the
  // name is missing or is anything but a real directory (a link to one included).
  Result<std::optional<PinnedDir>> open_child(std::string_view name) const;
  // The child folder `name`, created first (mode 0777 before the umask) when missing;
  // nothing when the name is taken by anything but a real directory.
  Result<std::optional<PinnedDir>> make_child(std::string_view name) const;

  // The entry's status without following a link; nothing when the name is missing.
  Result<std::optional<struct stat>> stat_entry(std::string_view name) const;
  // Opens the entry `name` with `flags` (O_NOFOLLOW and O_CLOEXEC always added).
  // An invalid descriptor with errno set on failure.
  UniqueFd open_file(std::string_view name, int flags, mode_t mode = 0) const;
  // Opens `below` ("a/b/name": single names joined by "/") walking down from this
  // folder one name at a time: each folder on the way with O_DIRECTORY | O_NOFOLLOW, the
  // last name with `flags` (O_NOFOLLOW and O_CLOEXEC always added). An empty, "." or
  // ".." name is EINVAL. An invalid descriptor with errno set on failure.
  UniqueFd open_below(std::string_view below, int flags) const;
  // The whole content of a regular file; nothing when it is missing, a link or
  // anything but a regular file (a FIFO never blocks the open).
  Result<std::optional<std::string>> read_regular(std::string_view name) const;
  // Calls `visit` with the name of each entry of the folder ("." and ".." included), in
  // listing order, until it answers false. The listing has a descriptor of its own, so
  // it shares no position with other listings of the folder.
  Status for_each_entry(const std::function<bool(std::string_view name)>& visit) const;
  // Removes the entry `name` (not a folder); a missing name counts as success.
  Status remove(std::string_view name) const;
  // Renames `from` to `to` in this folder only when `to` does not exist (renameat2
  // RENAME_NOREPLACE, no fallback); the folder is not synced.
  Result<RenameOutcome> rename_no_replace(std::string_view from, std::string_view to) const;
  // Flushes the folder; file systems that cannot (EINVAL, EOPNOTSUPP, ENOSYS) count as
  // success.
  Status sync() const;
  // Replaces the entry `name` whole (the one atomic write; write_file_atomically_task
  // pins the target's folder and comes here): a 0600 temporary beside it
  // (atomic_temp_path's name), data-synced, renamed over `name`, the folder synced.
  Status write_file_atomically(std::string_view name, std::string_view bytes) const;

 private:
  PinnedDir(UniqueFd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}

  UniqueFd fd_;
  std::filesystem::path path_;
};

// A name in a folder, the folder known by its identity rather than by a path that may
// since lead elsewhere.
struct FolderEntry {
  dev_t device = 0;
  ino_t inode = 0;
  std::string name;
  friend auto operator<=>(const FolderEntry&, const FolderEntry&) = default;
};

// write_file_atomically with a pinned folder: failures become Io "{label}: {text}", an
// escaped exception Other "{label} task panicked: {what}".
Status write_file_atomically(const PinnedDir& dir, std::string_view name, std::string_view bytes,
                             std::string_view label);

}  // namespace pelmar::core
