#pragma once

#include <filesystem>
#include <optional>

#include "base/result.h"
#include "base/unique_fd.h"

namespace pelmar::core {

// A partial in use is held open and locked with an exclusive flock, and its path is in
// this process's claim set, so two processes (or two jobs of one process) never write,
// reuse or remove the same partial. Partials are never opened through a symbolic link.

// One partial claimed by a per-file job. While it lives the partial is open read-write
// and locked, and no other job of this process claims the same path. The file
// transfer writes through fd() (positioned writes), sizes it in place with ftruncate,
// and never removes and recreates it; the job renames path() on publication while it
// still holds the claim, then drops the claim. Movable, not copyable.
class PartialClaim {
 public:
  PartialClaim(PartialClaim&& other) noexcept;
  PartialClaim& operator=(PartialClaim&& other) noexcept;
  PartialClaim(const PartialClaim&) = delete;
  PartialClaim& operator=(const PartialClaim&) = delete;
  ~PartialClaim() { release(); }

  const std::filesystem::path& path() const { return path_; }
  // The open, locked partial: read-write, close-on-exec.
  int fd() const { return fd_.get(); }

 private:
  friend struct PartialClaimAccess;
  explicit PartialClaim(std::filesystem::path path) : path_(std::move(path)) {}
  // Closes the partial (which drops its lock) and leaves the process's claim set.
  void release();

  std::filesystem::path path_;
  UniqueFd fd_;
  bool claimed_ = true;
};

// The partial at `path` claimed in this process and locked (created first, mode 0666
// before the umask, when `create` is set), or nothing when it is claimed already or not
// ours to use: missing, not a regular file with a single name, locked by another open,
// or replaced between the open and the lock.
Result<std::optional<PartialClaim>> claim_and_lock(const std::filesystem::path& path,
                                                   bool create);

// A partial newly created at `path` (exclusively), claimed and locked; nothing when the
// path is claimed already, exists, or was locked by someone else at once.
Result<std::optional<PartialClaim>> claim_new_partial(const std::filesystem::path& path);

}  // namespace pelmar::core
