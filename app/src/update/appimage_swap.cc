#include "update/appimage_swap.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/fs.h"
#include "base/pinned_dir.h"
#include "base/uuid.h"

namespace pelmar::update {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kStagingSuffix = ".update";
// In the staging folder, locked by the update that works in it for as long as it does.
constexpr std::string_view kLockName = "lock";
constexpr core::LockFileTexts kLockTexts{
    .open_failed = "failed to lock the update's folder: ",
    .protect_failed = std::nullopt,
    .held_elsewhere = "the update's folder is in use by another update",
    .lock_failed = "failed to lock the update's folder: ",
    .not_regular = "the update's folder holds an unsafe lock file",
};

core::CoreError io_error(std::string_view step, int errnum) {
  return core::error_from_io(std::string(step) + ": " + core::os_error_text(errnum));
}

// ".{AppImage's name}." : what every staging folder's name of that AppImage starts with.
std::string staging_prefix(const fs::path& resolved) {
  return "." + resolved.filename().string() + ".";
}

// Whether `name` is one that create gives: the prefix, a new_uuid_v4, ".update".
bool is_staging_name(std::string_view name, std::string_view prefix) {
  if (name.size() <= prefix.size() + kStagingSuffix.size() || !name.starts_with(prefix) ||
      !name.ends_with(kStagingSuffix)) {
    return false;
  }
  const std::string_view uuid =
      name.substr(prefix.size(), name.size() - prefix.size() - kStagingSuffix.size());
  return core::is_canonical_uuid(uuid) &&
         std::ranges::none_of(uuid, [](char c) { return c >= 'A' && c <= 'Z'; });
}

// The names in the folder open at `dir_fd`, "." and ".." left out; what cannot be read
// is left out too.
std::vector<std::string> entry_names(int dir_fd) {
  std::vector<std::string> names;
  const int fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return names;
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(fd), &::closedir);
  if (!dir) {
    ::close(fd);
    return names;
  }
  ::rewinddir(dir.get());  // the duplicate shares the original's position
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  return names;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Removes the staging folder `name` in `parent` unless a running update holds its lock.
// A folder without a lock file (its update was killed before making it) gets one here,
// only to be removed with it.
void remove_unheld_staging(const core::PinnedDir& parent, const std::string& name) {
  const core::Result<std::optional<core::PinnedDir>> child = parent.open_child(name);
  if (!child || !*child) return;
  const core::PinnedDir& folder = **child;
  const core::Result<core::LockFile> lock =
      core::open_lock_file(kLockName, kLockTexts, folder.fd());
  if (!lock) return;
  struct stat opened {};
  const core::Result<std::optional<struct stat>> named = parent.stat_entry(name);
  if (::fstat(folder.fd(), &opened) != 0 || !named || !*named || !same_file(opened, **named)) {
    return;
  }
  // Only files: an update makes nothing else there, and a link is removed, not followed.
  for (const std::string& entry : entry_names(folder.fd())) {
    if (entry != kLockName) static_cast<void>(folder.remove(entry));
  }
  // Last, still held: a sweep that opened it meanwhile finds its name gone once it has
  // the lock, and leaves the folder alone.
  static_cast<void>(folder.remove(kLockName));
  static_cast<void>(::unlinkat(parent.fd(), name.c_str(), AT_REMOVEDIR));
}

void remove_abandoned_staging_of(const fs::path& resolved) {
  const core::Result<core::PinnedDir> parent =
      core::PinnedDir::open(resolved.parent_path(), /*follow_last=*/false);
  if (!parent) return;
  const std::string prefix = staging_prefix(resolved);
  for (const std::string& name : entry_names(parent->fd())) {
    if (is_staging_name(name, prefix)) remove_unheld_staging(*parent, name);
  }
}

}  // namespace

UpdateStaging::UpdateStaging(fs::path appimage, mode_t mode, fs::path folder, core::LockFile lock)
    : appimage_(std::move(appimage)),
      mode_(mode),
      folder_(std::move(folder)),
      lock_(std::move(lock)) {}

UpdateStaging::UpdateStaging(UpdateStaging&& other) noexcept
    : appimage_(std::move(other.appimage_)),
      mode_(other.mode_),
      folder_(std::exchange(other.folder_, {})),
      lock_(std::move(other.lock_)) {}

UpdateStaging::~UpdateStaging() {
  if (folder_.empty()) return;
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
}

core::Result<UpdateStaging> UpdateStaging::create(const fs::path& appimage) {
  std::error_code ec;
  fs::path resolved = fs::canonical(appimage, ec);
  if (ec) return io_error("failed to find the running AppImage", ec.value());
  struct stat old {};
  if (::stat(resolved.c_str(), &old) != 0) {
    return io_error("failed to read the running AppImage", errno);
  }
  if (!S_ISREG(old.st_mode)) {
    return core::error_from_io("the running AppImage is not a regular file");
  }
  remove_abandoned_staging_of(resolved);
  const mode_t mode = (old.st_mode & 0777) | S_IRUSR | S_IWUSR | S_IXUSR;
  fs::path folder = resolved.parent_path() /
                    (staging_prefix(resolved) + core::new_uuid_v4() + std::string(kStagingSuffix));
  if (::mkdir(folder.c_str(), 0700) != 0) {
    return io_error("failed to create temporary directory", errno);
  }
  core::Result<core::LockFile> lock = core::open_lock_file(folder / kLockName, kLockTexts);
  if (!lock) {
    fs::remove_all(folder, ec);
    return std::move(lock).error();
  }
  return UpdateStaging(std::move(resolved), mode, std::move(folder), std::move(lock).value());
}

core::Result<core::UniqueFd> UpdateStaging::create_file(std::string_view name) const {
  const fs::path path = folder_ / name;
  core::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return io_error("failed to create a file for the update", errno);
  return fd;
}

core::Status UpdateStaging::install(int fd, std::string_view name) const {
  if (::fchmod(fd, mode_) != 0)
    return io_error("failed to make the new AppImage executable", errno);
  if (::fsync(fd) != 0) return io_error("failed to sync the new AppImage", errno);
  const fs::path staged = folder_ / name;
  if (::rename(staged.c_str(), appimage_.c_str()) != 0) {
    return io_error("failed to put the new AppImage in place", errno);
  }
  return core::sync_parent_dir(appimage_);
}

void remove_abandoned_staging(const fs::path& appimage) {
  std::error_code ec;
  const fs::path resolved = fs::canonical(appimage, ec);
  if (!ec) remove_abandoned_staging_of(resolved);
}

}  // namespace pelmar::update
