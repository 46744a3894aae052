#include "update/appimage_swap.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/fs.h"
#include "base/unique_fd.h"
#include "base/uuid.h"

namespace pelmar::update {
namespace {

core::CoreError io_error(std::string_view step, int errnum) {
  return core::error_from_io(std::string(step) + ": " + core::os_error_text(errnum));
}

core::Status write_new_file(const std::filesystem::path& path, std::string_view content,
                            mode_t mode) {
  core::UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return io_error("failed to create the new AppImage", errno);
  PELMAR_CHECK(core::write_all(fd.get(), content));
  if (::fsync(fd.get()) != 0) return io_error("failed to sync the new AppImage", errno);
  if (::fchmod(fd.get(), mode) != 0)
    return io_error("failed to make the new AppImage executable", errno);
  return core::ok_status();
}

}  // namespace

core::Status replace_appimage(const std::filesystem::path& target, std::string_view content) {
  std::error_code ec;
  const std::filesystem::path resolved = std::filesystem::canonical(target, ec);
  if (ec) return io_error("failed to find the running AppImage", ec.value());
  struct stat old {};
  if (::stat(resolved.c_str(), &old) != 0)
    return io_error("failed to read the running AppImage", errno);
  if (!S_ISREG(old.st_mode))
    return core::error_from_io("the running AppImage is not a regular file");

  const mode_t mode = (old.st_mode & 0777) | S_IRUSR | S_IWUSR | S_IXUSR;
  const std::filesystem::path temp =
      resolved.parent_path() /
      ("." + resolved.filename().string() + "." + core::new_uuid_v4() + ".update");
  core::Status written = write_new_file(temp, content, mode);
  if (written && ::rename(temp.c_str(), resolved.c_str()) != 0) {
    written = io_error("failed to put the new AppImage in place", errno);
  }
  if (!written) {
    ::unlink(temp.c_str());
    return written;
  }
  return core::sync_parent_dir(resolved);
}

}  // namespace pelmar::update
