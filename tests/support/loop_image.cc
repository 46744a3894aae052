#include "support/loop_image.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "support/minisign_signer.h"

namespace pelmar::core::testing {

LoopImage::LoopImage() {
  if (::geteuid() != 0) {
    unavailable_ = "mounting a file system needs root";
    return;
  }
  if (::access("/dev/loop-control", W_OK) != 0) {
    unavailable_ = "this machine has no loop device";
    return;
  }
  const std::string image = (dir_ / "disk.img").string();
  std::filesystem::create_directory(path());
  if (run_program({"truncate", "-s", "8M", image}) != 0 ||
      run_program({"mkfs.ext4", "-q", image}) != 0) {
    unavailable_ = "mkfs.ext4 cannot make an image here";
  } else if (run_program({"mount", "-o", "loop", image, path().string()}) != 0) {
    unavailable_ = "this machine cannot mount an image on a loop device";
  }
}

LoopImage::~LoopImage() {
  thaw();
  if (!unavailable_.empty()) return;
  // The loop device goes with the mount. A file still open (a process that a write held
  // until the thaw, on its way out) would keep the mount busy: it is then detached lazily.
  if (run_program({"umount", path().string()}) != 0) run_program({"umount", "-l", path().string()});
}

bool LoopImage::freeze(std::chrono::milliseconds most) {
  root_.reset(::open(path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_.valid() || ::ioctl(root_.get(), FIFREEZE, 0) != 0) {
    root_.reset();
    return false;
  }
  thawer_ = std::jthread([fd = root_.get(), most](std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any never;
    std::unique_lock lock(mu);
    never.wait_for(lock, stop, most, [] { return false; });
    ::ioctl(fd, FITHAW, 0);
  });
  return true;
}

void LoopImage::thaw() {
  thawer_ = std::jthread();  // asks it to stop, and waits for the thaw
  root_.reset();
}

}  // namespace pelmar::core::testing
