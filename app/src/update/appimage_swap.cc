#include "update/appimage_swap.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "base/fs.h"
#include "base/uuid.h"

namespace pelmar::update {
namespace {

core::CoreError io_error(std::string_view step, int errnum) {
  return core::error_from_io(std::string(step) + ": " + core::os_error_text(errnum));
}

}  // namespace

UpdateStaging::UpdateStaging(std::filesystem::path appimage, mode_t mode,
                             std::filesystem::path folder)
    : appimage_(std::move(appimage)), mode_(mode), folder_(std::move(folder)) {}

UpdateStaging::UpdateStaging(UpdateStaging&& other) noexcept
    : appimage_(std::move(other.appimage_)),
      mode_(other.mode_),
      folder_(std::exchange(other.folder_, {})) {}

UpdateStaging::~UpdateStaging() {
  if (folder_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

core::Result<UpdateStaging> UpdateStaging::create(const std::filesystem::path& appimage) {
  std::error_code ec;
  std::filesystem::path resolved = std::filesystem::canonical(appimage, ec);
  if (ec) return io_error("failed to find the running AppImage", ec.value());
  struct stat old {};
  if (::stat(resolved.c_str(), &old) != 0) {
    return io_error("failed to read the running AppImage", errno);
  }
  if (!S_ISREG(old.st_mode)) {
    return core::error_from_io("the running AppImage is not a regular file");
  }
  const mode_t mode = (old.st_mode & 0777) | S_IRUSR | S_IWUSR | S_IXUSR;
  std::filesystem::path folder =
      resolved.parent_path() /
      ("." + resolved.filename().string() + "." + core::new_uuid_v4() + ".update");
  if (::mkdir(folder.c_str(), 0700) != 0) {
    return io_error("failed to create temporary directory", errno);
  }
  return UpdateStaging(std::move(resolved), mode, std::move(folder));
}

core::Result<core::UniqueFd> UpdateStaging::create_file(std::string_view name) const {
  const std::filesystem::path path = folder_ / name;
  core::UniqueFd fd(
      ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return io_error("failed to create a file for the update", errno);
  return fd;
}

core::Status UpdateStaging::install(int fd, std::string_view name) const {
  if (::fchmod(fd, mode_) != 0) return io_error("failed to make the new AppImage executable", errno);
  if (::fsync(fd) != 0) return io_error("failed to sync the new AppImage", errno);
  const std::filesystem::path staged = folder_ / name;
  if (::rename(staged.c_str(), appimage_.c_str()) != 0) {
    return io_error("failed to put the new AppImage in place", errno);
  }
  return core::sync_parent_dir(appimage_);
}

}  // namespace pelmar::update
