#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace pelmar::core {

// The whole content of a small file, or nullopt when it cannot be opened or read. For
// state files whose absence and unreadability mean the same: fall back to a default.
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace pelmar::core
