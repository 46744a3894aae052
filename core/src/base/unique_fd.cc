/*
 * Moves, gives up and closes an owned descriptor, storing -1 once it is handed over so that no
 * later call closes the same number.
 */
#include "base/unique_fd.h"

#include <unistd.h>

#include <cerrno>

namespace pelmar::core {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

int UniqueFd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int UniqueFd::close() {
  if (fd_ < 0) return 0;
  const int rc = ::close(release());
  return rc == 0 ? 0 : errno;
}

}  // namespace pelmar::core
