#include "live/watch_state_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include "api/resource_id.h"
#include "upload/upload_journal.h"

namespace pelmar::core {
namespace {

namespace fs = std::filesystem;

constexpr auto kStaleAfter = std::chrono::hours(24);

constexpr LockFileTexts kWatchLockTexts{
    .open_failed = "open watch upload lock: ",
    .protect_failed = std::nullopt,
    .held_elsewhere = "Watch upload state is in use by another session.",
    .lock_failed = "lock watch upload state: ",
    .not_regular = "Unsafe watch upload lock file.",
};

fs::path lock_path_of(const fs::path& state_path) {
  fs::path lock = state_path;
  return lock.replace_extension(".lock");
}

// The modification time of a regular file at `path` (not followed when a link), or
// nothing for a missing entry or one of another kind.
std::optional<WallTime> regular_file_time(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return WallTime(std::chrono::duration_cast<WallTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// The transfer id a state file, journal or lock file name stands for, or nothing for
// another name.
std::optional<std::string> transfer_id_of(const fs::path& name) {
  const fs::path extension = name.extension();
  if (extension != ".json" && extension != ".journal" && extension != ".lock") return std::nullopt;
  std::string id = name.stem().native();
  if (!check_resource_id(id)) return std::nullopt;
  return id;
}

}  // namespace

WatchStateLock::~WatchStateLock() {
  // Removed while still held: a sweep that opened it meanwhile finds, once it has the
  // lock, that the name no longer leads to the file it locked, and leaves it.
  if (!lock_path_.empty()) static_cast<void>(::unlink(lock_path_.c_str()));
}

Result<WatchStateLock> lock_watch_state(const fs::path& state_path) {
  std::error_code error;
  fs::create_directories(state_path.parent_path(), error);
  if (error) return error_from_io(error.value());
  fs::path lock_path = lock_path_of(state_path);
  LockFile lock = PELMAR_TRY(open_lock_file(lock_path, kWatchLockTexts));
  return WatchStateLock(std::move(lock_path), std::move(lock));
}

void remove_stale_watch_states(const fs::path& dir, WallTime now) {
  std::set<std::string> ids;
  std::error_code error;
  for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    if (std::optional<std::string> id = transfer_id_of(it->path().filename())) {
      ids.insert(std::move(*id));
    }
  }
  for (const std::string& id : ids) {
    const fs::path state = dir / (id + ".json");
    const fs::path journal = upload_journal_path(state);
    const fs::path lock_path = lock_path_of(state);
    const std::optional<WallTime> times[] = {regular_file_time(state), regular_file_time(journal),
                                             regular_file_time(lock_path)};
    // The slice goes whole, once none of its files has moved for the whole period.
    bool any = false;
    bool stale = true;
    for (const std::optional<WallTime>& time : times) {
      any = any || time.has_value();
      stale = stale && (!time || now - *time >= kStaleAfter);
    }
    if (!any || !stale) continue;
    // A session still sending holds the lock. A state without a lock file (one an older
    // version left) gets one here, only to be removed with it.
    const Result<LockFile> lock = open_lock_file(lock_path, kWatchLockTexts);
    if (!lock) continue;
    if (times[0]) static_cast<void>(::unlink(state.c_str()));
    if (times[1]) static_cast<void>(::unlink(journal.c_str()));
    static_cast<void>(::unlink(lock_path.c_str()));
  }
}

}  // namespace pelmar::core
