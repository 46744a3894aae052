#pragma once

#include <fcntl.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "base/unique_fd.h"

namespace pelmar::core {

// How each user of a lock file words its failures. The prefixes are followed by the
// system's "<description> (os error N)"; an empty prefix leaves that text alone.
struct LockFileTexts {
  std::string_view open_failed;
  // When present, the file's mode is set to 0600 after opening (a lock file left by an
  // older run may be wider) and a failure is reported with this prefix.
  std::optional<std::string_view> protect_failed;
  // The whole Other text when the lock is held elsewhere (the flock would block).
  std::string_view held_elsewhere;
  std::string_view lock_failed;
  // When present, the whole Other text for a path that opened as something other than
  // a regular file (a FIFO, a device): such a lock protects nothing.
  std::optional<std::string_view> not_regular = std::nullopt;
};

// Called between the open of a file to be locked and its flock, for tests: a holder
// that lets go of the file and removes it, or someone who replaces it, in that window
// is otherwise a matter of timing.
using BeforeLock = std::function<void()>;

// An exclusive flock held through an open lock file; destruction unlocks and closes.
// The lock belongs to the open file description, so a second open of the same file,
// in this process or another, is refused while this one lives. The file's existence
// protects nothing; a holder that removes it does so while still holding the lock.
class LockFile {
 public:
  LockFile(LockFile&& other) noexcept = default;
  LockFile& operator=(LockFile&& other) noexcept;
  ~LockFile() { unlock(); }

 private:
  friend Result<LockFile> open_lock_file(const std::filesystem::path& path,
                                         const LockFileTexts& texts, int dir_fd,
                                         const BeforeLock& before_lock);
  explicit LockFile(UniqueFd fd) : fd_(std::move(fd)) {}
  void unlock();

  UniqueFd fd_;
};

// Opens `path` (a relative one in the folder `dir_fd`) read-write, creating it 0600
// when missing, never truncating, never following a symbolic link and never blocking
// in the open (a FIFO placed there does not hang the caller), then takes a
// non-blocking exclusive flock. A lock taken on a file that another holder removed (or
// that was replaced) between the open and the flock protects nothing at `path`: that
// too counts as held elsewhere. Failures are Io "{prefix}{os text}", or Other
// `texts.held_elsewhere` when another holder has it. `before_lock` runs between the
// open and the flock.
Result<LockFile> open_lock_file(const std::filesystem::path& path, const LockFileTexts& texts,
                                int dir_fd = AT_FDCWD, const BeforeLock& before_lock = {});

}  // namespace pelmar::core
