#include "upload/upload_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <memory>

#include "base/file_crc32.h"
#include "base/text.h"
#include "progress/progress_tracker.h"
#include "progress/upload_diagnostics.h"
#include "settings/transfer_limits.h"

namespace pelmar::core {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;

CoreError source_io_error(const fs::path& path, int err) {
  return CoreError::io(utf8_lossy(path.native()) + ": " + os_error_text(err));
}

Result<struct stat> status_no_follow(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return source_io_error(path, errno);
  return st;
}

Result<std::string> canonical_text(const fs::path& path) {
  const std::unique_ptr<char, decltype(&std::free)> canonical{::realpath(path.c_str(), nullptr),
                                                              &std::free};
  if (!canonical) return source_io_error(path, errno);
  return utf8_lossy(canonical.get());
}

// The entry's file as reached through the folder the scan held, never through a link:
// the file whose bytes an upload reads.
UniqueFd open_held(const UploadEntry& entry, int flags) {
  if (!entry.folder) {  // not found by a scan: nothing pins it down
    errno = EBADF;
    return UniqueFd{};
  }
  return entry.folder->open_below(entry.below, flags);
}

// A held file that is gone, or a link or no folder on the way, means the selection
// changed under the path; any other failure is the system's own.
CoreError held_open_failure(int err, CoreError changed) {
  if (err == ENOENT || err == ELOOP || err == ENOTDIR) return changed;
  return error_from_io(err);
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

CoreError changed_while_opening(const std::string& name) {
  return CoreError::other("upload source changed while it was being opened: " + name);
}

CoreError not_regular(const std::string& name) {
  return CoreError::other("upload source must remain a regular file and cannot be a symlink: " +
                          name);
}

// Absent before the epoch, for a malformed nanosecond part, or beyond 64 bits.
std::optional<std::uint64_t> unix_nanos(const timespec& t) {
  if (t.tv_sec < 0 || t.tv_nsec < 0 || static_cast<std::uint64_t>(t.tv_nsec) >= kNanosPerSecond) {
    return std::nullopt;
  }
  const auto seconds = static_cast<std::uint64_t>(t.tv_sec);
  const auto nanos = static_cast<std::uint64_t>(t.tv_nsec);
  if (seconds > (std::numeric_limits<std::uint64_t>::max() - nanos) / kNanosPerSecond) {
    return std::nullopt;
  }
  return seconds * kNanosPerSecond + nanos;
}

// The path's status once it proved to still name the identity's file.
Result<struct stat> revalidated_status(const fs::path& path, const UploadFileIdentity& identity) {
  const struct stat st = PELMAR_TRY(status_no_follow(path));
  if (!S_ISREG(st.st_mode)) return not_regular(identity.name);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size != identity.size) {
    return CoreError::other("upload source size changed from " + std::to_string(identity.size) +
                            " to " + std::to_string(size) + ": " + identity.name);
  }
  if (PELMAR_TRY(canonical_text(path)) != identity.canonical_path) {
    return CoreError::other("upload source path changed after it was queued: " + identity.name);
  }
  if (unix_nanos(st.st_mtim) != identity.modified_unix_nanos) {
    return CoreError::other("upload source changed after it was queued; select it again: " +
                            identity.name);
  }
  return st;
}

}  // namespace

Result<UploadFileIdentity> identify_upload_source(const UploadEntry& entry) {
  const struct stat st = PELMAR_TRY(status_no_follow(entry.path));
  if (!S_ISREG(st.st_mode)) return not_regular(entry.name);
  std::string canonical = PELMAR_TRY(canonical_text(entry.path));
  // The path must still lead to the file the scan reached through its held folder: a
  // folder swapped on the way since the scan puts another file there, whatever its size.
  const CoreError changed = CoreError::other("selected file changed before upload: " + entry.name);
  const UniqueFd held = open_held(entry, O_PATH);
  if (const int err = errno; !held.valid()) return held_open_failure(err, changed);
  struct stat held_st {};
  if (::fstat(held.get(), &held_st) != 0) return error_from_io(errno);
  if (static_cast<std::uint64_t>(st.st_size) != entry.size || !same_file(st, held_st)) {
    return changed;
  }
  return UploadFileIdentity{std::move(canonical), entry.name, entry.size, unix_nanos(st.st_mtim)};
}

Status revalidate_upload_source(const fs::path& path, const UploadFileIdentity& identity) {
  PELMAR_CHECK(revalidated_status(path, identity));
  return ok_status();
}

Result<UniqueFd> open_upload_source(const UploadEntry& entry, const UploadFileIdentity& identity) {
  PELMAR_CHECK(revalidate_upload_source(entry.path, identity));
  // Through the held folder and never through a link, so a folder swapped on the way
  // since the scan is not read through. Non-blocking: a pipe swapped in cannot hang
  // the open; regular files ignore the flag.
  UniqueFd file = open_held(entry, O_RDONLY | O_NONBLOCK);
  if (const int err = errno; !file.valid()) {
    return held_open_failure(err, changed_while_opening(identity.name));
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return error_from_io(errno);
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != identity.size ||
      unix_nanos(st.st_mtim) != identity.modified_unix_nanos) {
    return changed_while_opening(identity.name);
  }
  // The descriptor is right; the path must still name that very file too.
  const struct stat named = PELMAR_TRY(revalidated_status(entry.path, identity));
  if (!same_file(st, named)) return changed_while_opening(identity.name);
  return file;
}

Result<std::uint32_t> hash_upload_range(const ProgressTracker& tracker, const UploadEntry& source,
                                        const UploadFileIdentity& identity,
                                        const CancelFlag& cancel, std::uint64_t offset,
                                        std::uint64_t length) {
  // Declared in this order, so the stage ends before the permit goes back.
  const Semaphore::Permit permit =
      PELMAR_TRY(acquire_permit(tracker.limits()->gates().hash_permits(), cancel));
  const StageGuard stage = begin_upload_stage(tracker.diagnostics(), "hash", length);
  UniqueFd file = PELMAR_TRY(open_upload_source(source, identity));
  return crc32_file_range(file.get(), offset, length, cancel);
}

}  // namespace pelmar::core
