#include "support/pinned_folder.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace pelmar::core::testing {

PinnedDir pin_folder(const std::filesystem::path& path) {
  Result<PinnedDir> pinned = PinnedDir::open(path, /*follow_last=*/true);
  if (!pinned) {
    ADD_FAILURE() << "cannot pin " << path << ": " << pinned.error().text();
    std::abort();
  }
  return std::move(pinned).value();
}

}  // namespace pelmar::core::testing
