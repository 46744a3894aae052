#include "base/whole_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "base/unique_fd.h"

namespace pelmar::core {

Result<std::string> read_fd_to_end(int fd) {
  std::optional<std::string> bytes =
      PELMAR_TRY(read_fd_within(fd, std::numeric_limits<std::size_t>::max()));
  return *std::move(bytes);
}

Result<std::optional<std::string>> read_fd_within(int fd, std::size_t limit) {
  std::string bytes;
  char buffer[8192];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got == 0) return std::optional<std::string>(std::move(bytes));
    if (got < 0) {
      if (errno == EINTR) continue;
      return error_from_io(errno);
    }
    if (static_cast<std::size_t>(got) > limit - bytes.size()) return std::optional<std::string>();
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
}

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  UniqueFd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (!fd.valid()) return std::nullopt;
  auto bytes = read_fd_to_end(fd.get());
  if (!bytes) return std::nullopt;
  return std::move(bytes).value();
}

}  // namespace pelmar::core
