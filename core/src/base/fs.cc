#include "base/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "base/pinned_dir.h"
#include "base/task.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "base/uuid.h"

namespace pelmar::core {
namespace {

namespace fs = std::filesystem;

constexpr mode_t kPrivateMode = 0600;

// The path up to its last piece, and that piece. Empty and "." pieces are skipped,
// so "d/f", "d/f/" and "d/f/." all split into "d" and "f"; the last piece may be
// "..", the root "/" or empty (an empty path).
std::pair<fs::path, fs::path> split_last(const fs::path& path) {
  fs::path dir;
  fs::path last;
  for (const fs::path& piece : path) {
    if (piece.empty() || piece == ".") continue;
    if (!last.empty()) dir /= last;
    last = piece;
  }
  return {dir, last};
}

bool is_normal_name(const fs::path& piece) {
  return !piece.empty() && piece != ".." && piece != "/";
}

bool has_nul(const fs::path& path) { return path.native().find('\0') != std::string::npos; }

std::string display(const fs::path& path) { return utf8_lossy(path.native()); }

// Counts as synced: the file system cannot flush a directory.
bool is_unsupported_sync(int err) {
  return err == EINVAL || err == EOPNOTSUPP || err == ENOSYS;  // ENOTSUP is EOPNOTSUPP here
}

}  // namespace

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return error_from_io(errno);
    }
    if (n == 0) return error_from_io("failed to write whole buffer");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok_status();
}

Status sync_parent_dir(const fs::path& path) {
  auto [dir, last] = split_last(path);
  if (last.empty() || last == "/" || dir.empty()) dir = ".";
  UniqueFd fd{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (!fd.valid()) return is_unsupported_sync(errno) ? ok_status() : error_from_io(errno);
  if (::fsync(fd.get()) != 0 && !is_unsupported_sync(errno)) return error_from_io(errno);
  return ok_status();
}

fs::path atomic_temp_path(const fs::path& target, std::string_view uuid) {
  const auto [dir, last] = split_last(target);
  const std::string suffix = "." + std::string(uuid) + ".tmp";
  if (!is_normal_name(last)) return target / (".resume" + suffix);
  return dir / ("." + utf8_lossy(last.native()) + suffix);
}

std::optional<std::string> atomic_temp_target(std::string_view name) {
  constexpr std::string_view kTempExtension = ".tmp";
  constexpr std::size_t kUuidLength = 36;
  if (!name.starts_with('.') || !name.ends_with(kTempExtension)) return std::nullopt;
  name.remove_prefix(1);
  name.remove_suffix(kTempExtension.size());
  // At least one character of the target, a dot, the UUID.
  if (name.size() < kUuidLength + 2) return std::nullopt;
  const std::size_t dot = name.size() - kUuidLength - 1;
  if (name[dot] != '.' || !is_canonical_uuid(name.substr(dot + 1))) return std::nullopt;
  return std::string(name.substr(0, dot));
}

Status write_file_atomically_task(const fs::path& target, std::string_view bytes) {
  auto [dir, last] = split_last(target);
  // Only a file name can be replaced; anything else names a folder.
  if (!is_normal_name(last)) return error_from_io(EISDIR);
  if (dir.empty()) dir = ".";
  const PinnedDir folder = PELMAR_TRY(PinnedDir::open(dir, /*follow_last=*/true));
  return folder.write_file_atomically(last.native(), bytes);
}

Status write_file_atomically(const fs::path& target, std::string_view bytes,
                             std::string_view label) {
  return run_guarded(label, [&]() -> Status {
    Status written = write_file_atomically_task(target, bytes);
    if (!written) return CoreError::io(std::string(label) + ": " + written.error().text());
    return written;
  });
}

Result<UniqueFd> append_journal_line(const fs::path& journal, std::string_view line) {
  UniqueFd fd{::open(journal.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                     kPrivateMode)};
  if (!fd.valid()) return error_from_io(errno);
  PELMAR_CHECK(write_all(fd.get(), line));
  return fd;
}

Status sync_journal(const UniqueFd& journal, const fs::path& path) {
  if (::fdatasync(journal.get()) != 0) return error_from_io(errno);
  return sync_parent_dir(path);
}

Status write_private_file(const fs::path& path, std::string_view bytes) {
  const auto write_failed = [&](const std::string& reason) {
    return CoreError::io("failed to write " + display(path) + ": " + reason);
  };
  // A link at the name is refused, as an open with O_NOFOLLOW would. Should one appear
  // after this look, the rename below replaces the link itself and still writes
  // nothing through it.
  struct stat seen {};
  if (::lstat(path.c_str(), &seen) == 0 && S_ISLNK(seen.st_mode)) {
    return write_failed(os_error_text(ELOOP));
  }
  if (Status written = write_file_atomically_task(path, bytes); !written) {
    return write_failed(written.error().text());
  }
  return ok_status();
}

Result<RenameOutcome> rename_no_replace(const fs::path& from, const fs::path& to) {
  // c_str() would silently cut the path at the NUL and rename some other file.
  if (has_nul(from)) return error_from_io("source path contains NUL");
  if (has_nul(to)) return error_from_io("destination path contains NUL");
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return RenameOutcome::kRenamed;
  }
  if (errno == EEXIST) return RenameOutcome::kTargetExists;
  return error_from_io(errno);
}

}  // namespace pelmar::core
