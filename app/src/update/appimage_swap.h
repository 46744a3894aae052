#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace pelmar::update {

// Puts `content` in place of the AppImage at `target` (a symbolic link there is
// followed to the file it names): a new hidden file beside it, written whole and
// synced, given the old file's permission bits plus execute for its owner (never
// set-id bits), then renamed over it, and the directory synced. Until the rename the
// old file is untouched; the new file is removed when a step fails. Errors are Io
// with the system's text.
core::Status replace_appimage(const std::filesystem::path& target, std::string_view content);

}  // namespace pelmar::update
