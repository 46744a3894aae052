#pragma once

#include <filesystem>
#include <utility>

#include "base/clock.h"
#include "base/lock_file.h"
#include "base/result.h"

namespace pelmar::core {

// A watch session's lock on its slice state: the state file ("{transferId}.json" in the
// watch-uploads folder), its journal and the lock file "{transferId}.lock" beside them.
// The lock file is never replaced while the session runs (the state file is, on every
// write), so the lock holds from the session's creation to its end, however long a
// slice takes, against the stale-state sweep of any session, of this process or another.
// Dropping it removes the lock file, then lets the lock go. Movable, not copyable.
class WatchStateLock {
 public:
  WatchStateLock(WatchStateLock&& other) noexcept
      : lock_path_(std::exchange(other.lock_path_, {})), lock_(std::move(other.lock_)) {}
  WatchStateLock& operator=(WatchStateLock&&) = delete;
  WatchStateLock(const WatchStateLock&) = delete;
  WatchStateLock& operator=(const WatchStateLock&) = delete;
  ~WatchStateLock();

 private:
  friend Result<WatchStateLock> lock_watch_state(const std::filesystem::path& state_path);
  WatchStateLock(std::filesystem::path lock_path, LockFile lock)
      : lock_path_(std::move(lock_path)), lock_(std::move(lock)) {}

  std::filesystem::path lock_path_;
  LockFile lock_;
};

// Creates the folder of `state_path` (with its parents) when missing and locks the slice
// state of that state file. Failures are Io with the system's text (prefixed
// "open watch upload lock: " or "lock watch upload state: " for the lock file), or Other
// "Watch upload state is in use by another session.".
Result<WatchStateLock> lock_watch_state(const std::filesystem::path& state_path);

// Removes from the watch-uploads folder `dir` the slice states that killed sessions
// left: the state file, journal and lock file of a transfer whose lock no session holds,
// when none of them has changed for 24 hours by `now` (a watch transfer lapses long
// before that, unless a session still sends its slice: then it holds the lock). Entries
// of any other name or kind stay. Best effort: what cannot be listed, locked or removed
// now is left for the next session.
void remove_stale_watch_states(const std::filesystem::path& dir, WallTime now);

}  // namespace pelmar::core
