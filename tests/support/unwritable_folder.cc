#include "support/unwritable_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/minisign_signer.h"

namespace pelmar::core::testing {

UnwritableFolder::UnwritableFolder() {
  std::filesystem::create_directory(path());
  if (::geteuid() == 0) {
    mounted_ =
        run_program({"mount", "-t", "tmpfs", "-o", "ro,size=1m", "tmpfs", path().string()}) == 0;
    ready_ = mounted_;
  } else {
    ready_ = ::chmod(path().c_str(), 0555) == 0;
  }
}

UnwritableFolder::~UnwritableFolder() {
  // Detached lazily, so that nothing still open in it keeps the mount behind.
  if (mounted_) run_program({"umount", "-l", path().string()});
}

}  // namespace pelmar::core::testing
