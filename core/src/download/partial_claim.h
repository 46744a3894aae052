#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/lock_file.h"
#include "base/pinned_dir.h"
#include "base/result.h"
#include "base/unique_fd.h"

namespace pelmar::core {

// A partial in use is held open and locked with an exclusive flock, and its name in its
// folder is in this process's claim set, so two processes (or two jobs of one process)
// never write, reuse or remove the same partial. Partials are opened relative to their
// pinned folder and never through a symbolic link.

// One partial claimed by a per-file job. While it lives the partial is open read-write
// and locked, and no other job of this process claims the same name in the same folder
// (the folder's identity, not its path, is compared). The file transfer writes through
// fd() (positioned writes), sizes it in place with ftruncate, and never removes and
// recreates it; the job renames name() within folder() on publication while it still
// holds the claim, then drops the claim. Movable, not copyable.
class PartialClaim {
 public:
  PartialClaim(PartialClaim&& other) noexcept;
  PartialClaim& operator=(PartialClaim&& other) noexcept;
  PartialClaim(const PartialClaim&) = delete;
  PartialClaim& operator=(const PartialClaim&) = delete;
  ~PartialClaim() { release(); }

  // The folder that holds the partial, pinned when the partial was claimed.
  const PinnedDir& folder() const { return folder_; }
  const std::string& name() const { return key_.name; }
  // For texts: the folder's path and the name.
  std::filesystem::path path() const { return folder_.path() / key_.name; }
  // The open, locked partial: read-write, close-on-exec.
  int fd() const { return fd_.get(); }

  // What the claim set compares.
  using Key = FolderEntry;

 private:
  friend struct PartialClaimAccess;
  PartialClaim(PinnedDir folder, Key key) : folder_(std::move(folder)), key_(std::move(key)) {}
  // Closes the partial (which drops its lock) and leaves the process's claim set.
  void release();

  PinnedDir folder_;
  Key key_;
  UniqueFd fd_;
  bool claimed_ = true;
};

// The partial `name` in `folder` claimed in this process and locked (created first,
// mode 0666 before the umask, when `create` is set), or nothing when it is claimed
// already or not ours to use: missing, not a regular file with a single name, locked by
// another open, or replaced between the open and the lock. `before_lock` runs between
// the open and the lock.
Result<std::optional<PartialClaim>> claim_and_lock(const PinnedDir& folder, std::string_view name,
                                                   bool create, const BeforeLock& before_lock = {});

// A partial newly created as `name` in `folder` (exclusively), claimed and locked;
// nothing when the name is claimed already, exists, or was locked, removed or replaced
// by someone else before the lock was ours. `before_lock` runs between the creation and
// the lock.
Result<std::optional<PartialClaim>> claim_new_partial(const PinnedDir& folder,
                                                      std::string_view name,
                                                      const BeforeLock& before_lock = {});

// Removes the resume record `record` beside the partial `partial` in `folder`, and the
// temporaries `record_temps` of its writes, when that partial is gone: a published or
// removed partial leaves nothing to resume from, and a record is only ever written while
// its partial is there and locked. The partial's name is claimed in this process
// meanwhile, so a job of this process that is making or publishing that partial keeps
// its record. Best effort: what cannot be looked at or removed now stays for a later
// scan.
void remove_orphan_resume_record(const PinnedDir& folder, std::string_view partial,
                                 std::string_view record,
                                 const std::vector<std::string>& record_temps);

}  // namespace pelmar::core
