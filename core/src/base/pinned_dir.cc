/*
 * Reads, lists, writes and removes the entries of a folder through a descriptor held open on it,
 * so that the work stays in that folder even if its path is renamed or replaced meanwhile. A path
 * is resolved once, at the start; child folders and shared copies then derive from the open
 * descriptor and own one of their own. A link standing where an entry is expected is not followed:
 * it is refused, or looked at as itself. New contents reach a name by a temporary in the same
 * folder, a rename over the name and a sync of the folder.
 */
#include "base/pinned_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <utility>

#include "base/task.h"
#include "base/uuid.h"
#include "base/whole_file.h"

namespace pelmar::core {
namespace {

namespace fs = std::filesystem;

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC;
constexpr mode_t kFolderMode = 0777;
constexpr mode_t kPrivateFileMode = 0600;

// Counts as synced: the file system cannot flush a directory.
bool sync_is_unsupported(int err) { return err == EINVAL || err == EOPNOTSUPP || err == ENOSYS; }

// The temporary's name for `name`, as atomic_temp_path gives it.
std::string temp_name(std::string_view name) {
  // Only the file name is kept, since the temporary is created relative to the folder's
  // descriptor. The fresh UUID keeps two writers of one name apart.
  return atomic_temp_path(fs::path(std::string(name)), new_uuid_v4()).filename().native();
}

// O_NOFOLLOW does not stop "..", which is no link and would climb out of the folder. An empty name
// comes from a leading, doubled or trailing slash.
bool is_ordinary_name(std::string_view name) {
  return !name.empty() && name != "." && name != "..";
}

}  // namespace

// `follow_last` governs the last component alone: links earlier in the path are followed either
// way.
Result<PinnedDir> PinnedDir::open(const fs::path& path, bool follow_last) {
  UniqueFd fd{::open(path.c_str(), kDirFlags | (follow_last ? 0 : O_NOFOLLOW))};
  if (!fd.valid()) return error_from_io(errno);
  return PinnedDir(std::move(fd), path);
}

Result<PinnedDir> PinnedDir::share() const {
  // Taken from 3 up, so that the copy never lands on a standard stream's number that happens to be
  // closed.
  const int fd = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return error_from_io(errno);
  return PinnedDir(UniqueFd(fd), path_);
}

Result<std::optional<PinnedDir>> PinnedDir::open_child(std::string_view name) const {
  const std::string child(name);
  UniqueFd fd{::openat(fd_.get(), child.c_str(), kDirFlags | O_NOFOLLOW)};
  if (!fd.valid()) {
    // ELOOP: a link; ENOTDIR: a file or a link to one.
    if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) return std::optional<PinnedDir>();
    return error_from_io(errno);
  }
  return std::optional<PinnedDir>(PinnedDir(std::move(fd), path_ / child));
}

Result<std::optional<PinnedDir>> PinnedDir::make_child(std::string_view name) const {
  // Opened first: making a folder locks its parent for writing even when the name
  // exists, and many files of one run share their folders.
  std::optional<PinnedDir> existing = PELMAR_TRY(open_child(name));
  if (existing) return existing;
  const std::string child(name);
  // EEXIST may mean that another thread or process made the folder since the look above, or that a
  // file or link holds the name. The second open_child() tells them apart: a folder is returned,
  // anything else gives an empty result.
  if (::mkdirat(fd_.get(), child.c_str(), kFolderMode) != 0 && errno != EEXIST) {
    return error_from_io(errno);
  }
  return open_child(name);
}

Result<std::optional<struct stat>> PinnedDir::stat_entry(std::string_view name) const {
  struct stat st {};
  if (::fstatat(fd_.get(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return st;
  if (errno == ENOENT) return std::optional<struct stat>();
  return error_from_io(errno);
}

UniqueFd PinnedDir::open_file(std::string_view name, int flags, mode_t mode) const {
  return UniqueFd{
      ::openat(fd_.get(), std::string(name).c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode)};
}

// For "a/b/c", opens a from this folder, b from a, then c from b with the caller's flags. One
// openat() of the whole would refuse a link only at c and follow one at a or b. Failure is an
// invalid descriptor with errno set.
UniqueFd PinnedDir::open_below(std::string_view below, int flags) const {
  UniqueFd walked;  // the folder reached so far, once below this one
  for (;;) {
    const std::size_t slash = below.find('/');
    const std::string name(below.substr(0, slash));
    if (!is_ordinary_name(name)) {
      errno = EINVAL;
      return UniqueFd{};
    }
    const int at = walked.valid() ? walked.get() : fd_.get();
    if (slash == std::string_view::npos) {
      return UniqueFd{::openat(at, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC)};
    }
    UniqueFd next{::openat(at, name.c_str(), kDirFlags | O_NOFOLLOW)};
    if (!next.valid()) return next;
    walked = std::move(next);
    below.remove_prefix(slash + 1);
  }
}

Result<std::optional<std::string>> PinnedDir::read_regular(std::string_view name) const {
  // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer. The type is then asked of
  // the open descriptor, so the file checked is the one read.
  const UniqueFd fd = open_file(name, O_RDONLY | O_NONBLOCK);
  if (!fd.valid()) {
    if (errno == ENOENT || errno == ELOOP) return std::optional<std::string>();
    return error_from_io(errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return error_from_io(errno);
  if (!S_ISREG(st.st_mode)) return std::optional<std::string>();
  return std::optional<std::string>(PELMAR_TRY(read_fd_to_end(fd.get())));
}

Status PinnedDir::for_each_entry(const std::function<bool(std::string_view name)>& visit) const {
  // A fresh open has a read position of its own; a duplicate would share it, and one listing would
  // move another's.
  UniqueFd own{::openat(fd_.get(), ".", kDirFlags)};
  if (!own.valid()) return error_from_io(errno);
  const std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(own.get()), &::closedir);
  if (!listing) return error_from_io(errno);
  own.release();  // closed with `listing`
  for (;;) {
    // readdir() returns null both at the end and on an error; only errno tells them apart.
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (entry == nullptr) return errno == 0 ? ok_status() : error_from_io(errno);
    // "." and ".." are visited too. The name lies in the listing's buffer, so a visitor that keeps
    // it must copy it.
    if (!visit(entry->d_name)) return ok_status();
  }
}

Status PinnedDir::remove(std::string_view name) const {
  const std::string entry(name);
  // Looked at first: an unlink locks the folder for writing even when the name is
  // missing, and what callers remove (a resume record, say) is often not there.
  struct stat st {};
  if (::fstatat(fd_.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
    return ok_status();
  }
  // ENOENT here means that another removed the entry since the look above, which is the result
  // wanted.
  if (::unlinkat(fd_.get(), entry.c_str(), 0) == 0 || errno == ENOENT) return ok_status();
  return error_from_io(errno);
}

Result<RenameOutcome> PinnedDir::rename_no_replace(std::string_view from,
                                                   std::string_view to) const {
  // The kernel checks and renames in one step, so a target that appears at the last moment is not
  // overwritten.
  if (::renameat2(fd_.get(), std::string(from).c_str(), fd_.get(), std::string(to).c_str(),
                  RENAME_NOREPLACE) == 0) {
    return RenameOutcome::kRenamed;
  }
  if (errno == EEXIST) return RenameOutcome::kTargetExists;
  return error_from_io(errno);
}

Status PinnedDir::sync() const {
  if (::fsync(fd_.get()) != 0 && !sync_is_unsupported(errno)) return error_from_io(errno);
  return ok_status();
}

Status PinnedDir::write_file_atomically(std::string_view name, std::string_view bytes) const {
  const std::string temp = temp_name(name);
  UniqueFd fd = open_file(temp, O_WRONLY | O_CREAT | O_EXCL, kPrivateFileMode);
  // A failed exclusive create made nothing of ours, so there is nothing to remove.
  if (!fd.valid()) return error_from_io(errno);
  // The data is flushed before the rename: otherwise a crash could leave the name on an incomplete
  // file. Closing first lets an error that only close() reports still prevent the rename.
  auto write_and_rename = [&]() -> Status {
    PELMAR_CHECK(write_all(fd.get(), bytes));
    if (::fdatasync(fd.get()) != 0) return error_from_io(errno);
    if (const int err = fd.close(); err != 0) return error_from_io(err);
    if (::renameat(fd_.get(), temp.c_str(), fd_.get(), std::string(name).c_str()) != 0) {
      return error_from_io(errno);
    }
    return ok_status();
  };
  if (Status written = write_and_rename(); !written) {
    fd.reset();
    ::unlinkat(fd_.get(), temp.c_str(), 0);  // best effort: the write's own error is reported
    return written;
  }
  // An error from here comes after the rename: the name already holds the new bytes, but they may
  // not outlast a crash.
  return sync();
}

Status write_file_atomically(const PinnedDir& dir, std::string_view name, std::string_view bytes,
                             std::string_view label) {
  return run_guarded(label, [&]() -> Status {
    Status written = dir.write_file_atomically(name, bytes);
    // Whatever the error was, it becomes an I/O error that begins with the label.
    if (!written) return CoreError::io(std::string(label) + ": " + written.error().text());
    return written;
  });
}

}  // namespace pelmar::core
