/*
 * Reads descriptors and files into strings through one loop, append_fd_within; the functions built
 * on it differ in the limit they pass and in how they report failure.
 */
#include "base/whole_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "base/unique_fd.h"

namespace pelmar::core {

namespace {

// Appends what is left of `fd` to `bytes`; false when that is more than `limit` bytes.
Result<bool> append_fd_within(int fd, std::size_t limit, std::string& bytes) {
  char buffer[8192];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got == 0) return true;
    if (got < 0) {
      if (errno == EINTR) continue;
      return error_from_io(errno);
    }
    // `bytes` never grows beyond `limit`, so the subtraction cannot wrap, whereas adding `got` to
    // the size could overflow when the limit is the largest size_t.
    if (static_cast<std::size_t>(got) > limit - bytes.size()) return false;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
}

}  // namespace

Result<std::string> read_fd_to_end(int fd) {
  std::string bytes;
  PELMAR_CHECK(append_fd_within(fd, std::numeric_limits<std::size_t>::max(), bytes));
  return bytes;
}

Result<std::optional<std::string>> read_fd_within(int fd, std::size_t limit) {
  std::string bytes;
  // The two layers differ: a failed read is an error in the Result, too much data a successful
  // Result holding an empty optional.
  if (!PELMAR_TRY(append_fd_within(fd, limit, bytes))) return std::optional<std::string>();
  return std::optional<std::string>(std::move(bytes));
}

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  UniqueFd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (!fd.valid()) return std::nullopt;
  auto bytes = read_fd_to_end(fd.get());
  if (!bytes) return std::nullopt;
  return std::move(bytes).value();
}

}  // namespace pelmar::core
