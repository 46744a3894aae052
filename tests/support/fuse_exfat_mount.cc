#include "support/fuse_exfat_mount.h"

#include <unistd.h>

#include <string>

#include "support/minisign_signer.h"

namespace pelmar::core::testing {

FuseExfatMount::FuseExfatMount() {
  if (::geteuid() != 0) return;
  const std::string image = (dir_ / "disk.img").string();
  std::filesystem::create_directory(path());
  mounted_ = run_program({"truncate", "-s", "16M", image}) == 0 &&
             run_program({"mkfs.exfat", image}) == 0 &&
             run_program({"mount", "-t", "exfat-fuse", "-o", "loop", image, path().string()}) == 0;
}

FuseExfatMount::~FuseExfatMount() {
  if (!mounted_) return;
  // The loop device goes with the mount. A file left open would keep the mount busy: it
  // is then detached lazily rather than left behind.
  if (run_program({"umount", path().string()}) != 0) run_program({"umount", "-l", path().string()});
}

}  // namespace pelmar::core::testing
