#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"

namespace pelmar::core {

// Group commit of one journal's appends. A line is written under the session's lock
// (so the journal's order is the order of the changes) and synced after the lock is
// released: an append waits until a sync that began after its line was written has
// ended, and starts that sync itself when none is running. Appends made while one sync
// runs are all covered by the next, so files that finish together share their syncs
// instead of queueing one data sync and one directory sync each. An append still
// returns only once its own line is durable, or with the error of the sync that
// covered it.
class JournalSyncGroup {
 public:
  // Syncs the journal through the descriptor of its newest line.
  using SyncFn = std::function<Status(const UniqueFd& journal)>;

  // Notes a line just written through `journal`; called under the session's lock, so
  // tickets follow the journal's order. Answers the line's ticket.
  std::uint64_t wrote(std::shared_ptr<const UniqueFd> journal);

  // Returns once the line of `ticket` is synced, or with the error of the sync that
  // covered it (an exception escaping `sync` is Other "upload journal task panicked:
  // {}"). Syncing the newest line's descriptor covers every earlier line: they
  // are in the same file, or in one that a persist of the state replaced (the persist
  // writes every change whose line was written before it, and removes the journal).
  Status wait_synced(std::uint64_t ticket, const SyncFn& sync);

 private:
  struct FailedSync {
    std::uint64_t first;
    std::uint64_t last;
    CoreError error;
  };

  std::mutex mu_;
  std::condition_variable settled_cv_;
  std::uint64_t written_ = 0;  // the newest ticket
  std::uint64_t settled_ = 0;  // every ticket up to this one has had its sync end
  bool syncing_ = false;
  std::shared_ptr<const UniqueFd> newest_;
  // Rare: a sync that failed answers its error to every line it covered, even when a
  // later sync of the same file succeeds (a failed data sync may have dropped them).
  std::vector<FailedSync> failures_;
};

}  // namespace pelmar::core
