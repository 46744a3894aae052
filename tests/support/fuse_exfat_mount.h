#pragma once

#include <filesystem>

#include "support/temp_dir.h"

namespace pelmar::core::testing {

// A small exFAT image of its own mounted through FUSE (exfat-fuse on a loop device), a
// file system that answers a no-replace rename with EINVAL, as removable disks mounted
// this way do. Unmounted on destruction.
class FuseExfatMount {
 public:
  // Mounts it, unless this machine cannot: not root, or no loop device, /dev/fuse,
  // mkfs.exfat or mount.exfat-fuse.
  FuseExfatMount();
  ~FuseExfatMount();
  FuseExfatMount(const FuseExfatMount&) = delete;
  FuseExfatMount& operator=(const FuseExfatMount&) = delete;

  bool mounted() const { return mounted_; }
  // The mounted file system's root, empty at first.
  std::filesystem::path path() const { return dir_ / "mnt"; }

 private:
  TempDir dir_;  // the image and the mount point
  bool mounted_ = false;
};

}  // namespace pelmar::core::testing
