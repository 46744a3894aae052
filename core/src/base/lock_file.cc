#include "base/lock_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

namespace pelmar::core {

namespace {

CoreError io_with_prefix(std::string_view prefix, int err) {
  return CoreError::io(std::string(prefix) + os_error_text(err));
}

}  // namespace

LockFile& LockFile::operator=(LockFile&& other) noexcept {
  if (this != &other) {
    unlock();
    fd_ = std::move(other.fd_);
  }
  return *this;
}

void LockFile::unlock() {
  // Closing would release the lock too; unlocking first keeps the release explicit
  // even if a duplicate of the descriptor were alive somewhere.
  if (fd_.valid()) ::flock(fd_.get(), LOCK_UN);
  fd_.reset();
}

Result<LockFile> open_lock_file(const std::filesystem::path& path, const LockFileTexts& texts,
                                int dir_fd, const BeforeLock& before_lock) {
  UniqueFd fd{::openat(dir_fd, path.c_str(),
                       O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600)};
  if (!fd.valid()) return io_with_prefix(texts.open_failed, errno);
  if (texts.not_regular) {
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) return io_with_prefix(texts.open_failed, errno);
    if (!S_ISREG(status.st_mode)) return CoreError::other(std::string(*texts.not_regular));
  }
  if (texts.protect_failed && ::fchmod(fd.get(), 0600) != 0) {
    return io_with_prefix(*texts.protect_failed, errno);
  }
  if (before_lock) before_lock();
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return CoreError::other(std::string(texts.held_elsewhere));
    return io_with_prefix(texts.lock_failed, errno);
  }
  // A holder may have removed the file and let go of it between our open and our flock:
  // the name then leads to another file, or nowhere.
  struct stat locked {};
  struct stat named {};
  if (::fstat(fd.get(), &locked) != 0) return io_with_prefix(texts.lock_failed, errno);
  if (::fstatat(dir_fd, path.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return CoreError::other(std::string(texts.held_elsewhere));
    return io_with_prefix(texts.lock_failed, errno);
  }
  if (named.st_dev != locked.st_dev || named.st_ino != locked.st_ino) {
    return CoreError::other(std::string(texts.held_elsewhere));
  }
  return LockFile(std::move(fd));
}

}  // namespace pelmar::core
