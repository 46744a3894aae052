#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "base/unique_fd.h"
#include "support/temp_dir.h"

namespace pelmar::core::testing {

// A small ext4 file system of its own, an image mounted through a loop device, for what
// only a real block file system shows: two of them number their first files alike, and
// one can be frozen (as fsfreeze does), so that a write to it waits in the kernel, where
// no signal reaches it, until it thaws. Thawed and unmounted on destruction.
class LoopImage {
 public:
  // Mounts it, unless this machine cannot: not root, or no loop device or mkfs.ext4.
  LoopImage();
  ~LoopImage();
  LoopImage(const LoopImage&) = delete;
  LoopImage& operator=(const LoopImage&) = delete;

  // Why it is not mounted; empty once it is.
  const std::string& unavailable() const { return unavailable_; }
  // The mounted file system's root.
  std::filesystem::path path() const { return dir_ / "mnt"; }

  // Freezes it until thaw(), and `most` at the longest, so that a test that fails while
  // it is frozen still ends; false when the kernel refuses.
  bool freeze(std::chrono::milliseconds most);
  void thaw();

 private:
  TempDir dir_;  // the image and the mount point
  std::string unavailable_;
  UniqueFd root_;        // held while frozen, to thaw it
  std::jthread thawer_;  // thaws it at the latest moment
};

}  // namespace pelmar::core::testing
