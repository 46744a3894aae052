#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"

namespace pelmar::core {

// Everything left to read from an open descriptor; a failed read is Io with the
// system's text. Reads are retried after interruptions.
Result<std::string> read_fd_to_end(int fd);
// The same, but nothing (not an error) once more than `limit` bytes are left: no more
// than `limit` + 1 are read, so an endless source cannot exhaust memory.
Result<std::optional<std::string>> read_fd_within(int fd, std::size_t limit);

// The whole content of a small file, or nullopt when it cannot be opened or read. For
// state files whose absence and unreadability mean the same: fall back to a default.
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace pelmar::core
