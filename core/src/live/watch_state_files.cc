#include "live/watch_state_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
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

// The state files owned by the watch sessions of this process; `mu` is held for one
// insertion, removal or lookup.
struct OwnedStates {
  std::mutex mu;
  std::multiset<fs::path> paths;
};

OwnedStates& owned_states() {
  static OwnedStates owned;
  return owned;
}

bool is_owned(const fs::path& state_path) {
  OwnedStates& owned = owned_states();
  std::lock_guard lock(owned.mu);
  return owned.paths.contains(state_path);
}

// The modification time of a regular file at `path` (not followed when a link), or
// nothing for a missing entry or one of another kind.
std::optional<WallTime> regular_file_time(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return WallTime(std::chrono::duration_cast<WallTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// The transfer id a state file or journal name stands for, or nothing for another name.
std::optional<std::string> transfer_id_of(const fs::path& name) {
  if (name.extension() != ".json" && name.extension() != ".journal") return std::nullopt;
  std::string id = name.stem().native();
  if (!check_resource_id(id)) return std::nullopt;
  return id;
}

}  // namespace

WatchStateOwnership::WatchStateOwnership(fs::path state_path) : state_path_(std::move(state_path)) {
  OwnedStates& owned = owned_states();
  std::lock_guard lock(owned.mu);
  owned.paths.insert(state_path_);
}

WatchStateOwnership::~WatchStateOwnership() {
  OwnedStates& owned = owned_states();
  std::lock_guard lock(owned.mu);
  owned.paths.erase(owned.paths.find(state_path_));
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
    if (is_owned(state)) continue;
    const fs::path journal = upload_journal_path(state);
    const std::optional<WallTime> state_time = regular_file_time(state);
    const std::optional<WallTime> journal_time = regular_file_time(journal);
    // The pair goes together, once neither part has moved for the whole period.
    const bool stale = (!state_time || now - *state_time >= kStaleAfter) &&
                       (!journal_time || now - *journal_time >= kStaleAfter);
    if (!stale) continue;
    if (state_time) static_cast<void>(::unlink(state.c_str()));
    if (journal_time) static_cast<void>(::unlink(journal.c_str()));
  }
}

}  // namespace pelmar::core
