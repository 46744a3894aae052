#include "upload/journal_sync_group.h"

#include <utility>

#include "base/task.h"

namespace pelmar::core {

std::uint64_t JournalSyncGroup::wrote(std::shared_ptr<const UniqueFd> journal) {
  std::lock_guard lock(mu_);
  newest_ = std::move(journal);
  return ++written_;
}

Status JournalSyncGroup::wait_synced(std::uint64_t ticket, const SyncFn& sync) {
  std::unique_lock lock(mu_);
  while (settled_ < ticket) {
    if (syncing_) {
      settled_cv_.wait(lock);
      continue;
    }
    // This append leads the next sync, for every line written so far.
    syncing_ = true;
    const std::uint64_t first = settled_ + 1;
    const std::uint64_t last = written_;
    const std::shared_ptr<const UniqueFd> journal = newest_;
    lock.unlock();
    // Guarded: an escaped exception must still end this sync for the waiters.
    Status synced = run_guarded("upload journal", [&] { return sync(*journal); });
    lock.lock();
    syncing_ = false;
    settled_ = last;
    if (!synced) failures_.push_back({first, last, std::move(synced).error()});
    settled_cv_.notify_all();
  }
  for (const FailedSync& failed : failures_) {
    if (failed.first <= ticket && ticket <= failed.last) return failed.error;
  }
  return ok_status();
}

}  // namespace pelmar::core
