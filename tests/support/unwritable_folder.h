#pragma once

#include <filesystem>

#include "support/temp_dir.h"

namespace pelmar::core::testing {

// An empty folder in which nothing can be created. Root writes through any mode, so
// there a small read-only tmpfs is mounted on it (EROFS); any other user gets a folder
// of mode 0555 (EACCES). Unmounted on destruction.
class UnwritableFolder {
 public:
  // Makes it, unless this machine cannot: root without the right to mount.
  UnwritableFolder();
  ~UnwritableFolder();
  UnwritableFolder(const UnwritableFolder&) = delete;
  UnwritableFolder& operator=(const UnwritableFolder&) = delete;

  bool ready() const { return ready_; }
  std::filesystem::path path() const { return dir_ / "locked"; }

 private:
  TempDir dir_;  // holds the folder
  bool mounted_ = false;
  bool ready_ = false;
};

}  // namespace pelmar::core::testing
