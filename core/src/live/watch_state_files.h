#pragma once

#include <filesystem>

#include "base/clock.h"

namespace pelmar::core {

// A watch session's claim on its slice state file ("{transferId}.json" in the
// watch-uploads folder) and that file's journal, from the session's creation to its end,
// so that sessions starting meanwhile in this process leave them alone. Not copyable.
class WatchStateOwnership {
 public:
  explicit WatchStateOwnership(std::filesystem::path state_path);
  ~WatchStateOwnership();
  WatchStateOwnership(const WatchStateOwnership&) = delete;
  WatchStateOwnership& operator=(const WatchStateOwnership&) = delete;

 private:
  std::filesystem::path state_path_;
};

// Removes from the watch-uploads folder `dir` the slice state files and journals that a
// killed session left: those of a transfer that no session of this process owns, when
// neither the state file nor its journal has changed for 24 hours by `now` (a watch
// transfer lapses long before that). Another process may still be sending a younger
// one; entries of any other name or kind stay. Best effort: what cannot be listed or
// removed now is left for the next session.
void remove_stale_watch_states(const std::filesystem::path& dir, WallTime now);

}  // namespace pelmar::core
