#pragma once

#include <filesystem>

#include "base/pinned_dir.h"

namespace pelmar::core::testing {

// The folder at `path` pinned as the engines pin a chosen folder (a link at the path
// itself followed); a folder that cannot be opened ends the test.
PinnedDir pin_folder(const std::filesystem::path& path);

}  // namespace pelmar::core::testing
