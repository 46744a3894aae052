#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "base/lock_file.h"
#include "base/result.h"
#include "base/unique_fd.h"

namespace pelmar::update {

// A hidden folder (mode 0700) beside the AppImage, on its file system, that holds an
// update while it is downloaded, verified and unpacked, so nothing of it is held in
// memory and the new file can be renamed over the old one. Dropping it removes the
// folder with whatever is still in it, so a failed update leaves nothing behind; while
// it lives, a lock file in it tells the sweep of remove_abandoned_staging that it is in
// use. Errors are Io with the system's text.
class UpdateStaging {
 public:
  // For the AppImage at `appimage` (a symbolic link there is followed to the file it
  // names), which must be a regular file. Removes what killed updates left beside it
  // first (remove_abandoned_staging).
  static core::Result<UpdateStaging> create(const std::filesystem::path& appimage);
  UpdateStaging(UpdateStaging&& other) noexcept;
  UpdateStaging& operator=(UpdateStaging&&) = delete;
  UpdateStaging(const UpdateStaging&) = delete;
  ~UpdateStaging();

  // A new file `name` (mode 0600) in the folder, open for reading and writing.
  core::Result<core::UniqueFd> create_file(std::string_view name) const;

  // Puts the staged file `name`, open at `fd`, in place of the AppImage: it gets the
  // old file's permission bits plus read, write and execute for its owner (never
  // set-id bits), is synced, renamed over the AppImage, and the directory synced.
  // Until the rename the old file is untouched.
  core::Status install(int fd, std::string_view name) const;

 private:
  UpdateStaging(std::filesystem::path appimage, mode_t mode, std::filesystem::path folder,
                core::LockFile lock);

  std::filesystem::path appimage_;
  mode_t mode_;
  std::filesystem::path folder_;
  core::LockFile lock_;  // released after the folder is gone
};

// Removes the staging folders that updates killed midway left beside the AppImage at
// `appimage` (a link there followed, as create does): real folders named exactly as
// create names them for that AppImage, whose lock no running update holds, with the
// files in them. Nothing is followed through a link inside. Best effort: what cannot be
// looked at, locked or removed now stays for the next time.
void remove_abandoned_staging(const std::filesystem::path& appimage);

}  // namespace pelmar::update
