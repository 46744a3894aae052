#pragma once

#include <filesystem>
#include <string>

#include "base/pinned_dir.h"

namespace pelmar::core::testing {

// The folder at `path` pinned as the engines pin a chosen folder (a link at the path
// itself followed); a folder that cannot be opened ends the test.
PinnedDir pin_folder(const std::filesystem::path& path);

// A folder swapped behind a running transfer's back: `path` is renamed to `moved` and a
// symbolic link to `link_target` takes its place.
void swap_for_link(const std::filesystem::path& path, const std::filesystem::path& moved,
                   const std::filesystem::path& link_target);

// The folder a transfer opened, whose path has since come to lead elsewhere: `dir`/
// `name` is made and pinned, then swapped for a link to `link_target`, the folder
// itself renamed to `dir`/"moved".
PinnedDir pinned_then_swapped(const std::filesystem::path& dir, const std::string& name,
                              const std::filesystem::path& link_target);

}  // namespace pelmar::core::testing
