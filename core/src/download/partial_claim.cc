#include "download/partial_claim.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <utility>

namespace pelmar::core {
namespace {

namespace fs = std::filesystem;

// The partial becomes the user's file: the usual mode of a new file.
constexpr mode_t kPartialMode = 0666;

// The partial paths claimed by per-file jobs of this process, compared component by
// component. Its lock is held for one insertion or removal, never across a wait.
class ClaimSet {
 public:
  static ClaimSet& process() {
    static ClaimSet claims;
    return claims;
  }

  bool insert(const fs::path& path) {
    std::lock_guard lock(mu_);
    return paths_.insert(path).second;
  }

  void erase(const fs::path& path) {
    std::lock_guard lock(mu_);
    paths_.erase(path);
  }

 private:
  std::mutex mu_;
  std::set<fs::path> paths_;
};

}  // namespace

// The one way to make and fill a claim.
struct PartialClaimAccess {
  // A claim on `path` in this process's set, not yet holding the file.
  static std::optional<PartialClaim> claim(const fs::path& path) {
    if (!ClaimSet::process().insert(path)) return std::nullopt;
    return PartialClaim(path);
  }

  static void hold(PartialClaim& claim, UniqueFd fd) { claim.fd_ = std::move(fd); }
};

namespace {

// The partial at `path`, opened read-write without following a link (created when
// `create` is set) and locked. Nothing when it is not ours to use: missing, not a
// regular file with a single name, locked by another open (another process, or another
// job of this one), or replaced between the open and the lock.
Result<std::optional<UniqueFd>> open_and_lock(const fs::path& path, bool create) {
  // O_NONBLOCK keeps a FIFO planted at the name from blocking the open.
  const int flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (create ? O_CREAT : 0);
  UniqueFd fd{::open(path.c_str(), flags, kPartialMode)};
  if (!fd.valid()) return std::optional<UniqueFd>();
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return error_from_io(errno);
  if (!S_ISREG(opened.st_mode) || opened.st_nlink != 1) return std::optional<UniqueFd>();
  const int status_flags = ::fcntl(fd.get(), F_GETFL);
  if (status_flags < 0 || ::fcntl(fd.get(), F_SETFL, status_flags & ~O_NONBLOCK) != 0) {
    return error_from_io(errno);
  }
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::optional<UniqueFd>();
    return error_from_io(errno);
  }
  // The name may have been removed (by a holder that cleaned it up) or replaced before
  // the lock was ours: then this lock protects nothing at `path`.
  struct stat named {};
  if (::lstat(path.c_str(), &named) != 0 || named.st_dev != opened.st_dev ||
      named.st_ino != opened.st_ino) {
    return std::optional<UniqueFd>();
  }
  return std::optional<UniqueFd>(std::move(fd));
}

}  // namespace

PartialClaim::PartialClaim(PartialClaim&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::move(other.fd_)), claimed_(other.claimed_) {
  other.claimed_ = false;
}

PartialClaim& PartialClaim::operator=(PartialClaim&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    fd_ = std::move(other.fd_);
    claimed_ = std::exchange(other.claimed_, false);
  }
  return *this;
}

void PartialClaim::release() {
  // Unlocked before the path leaves the set, so that a job that claims the path next
  // finds it unlocked.
  fd_.reset();
  if (claimed_) ClaimSet::process().erase(path_);
  claimed_ = false;
}

Result<std::optional<PartialClaim>> claim_and_lock(const fs::path& path, bool create) {
  std::optional<PartialClaim> claim = PartialClaimAccess::claim(path);
  if (!claim) return claim;
  std::optional<UniqueFd> fd = PELMAR_TRY(open_and_lock(path, create));
  if (!fd) return std::optional<PartialClaim>();
  PartialClaimAccess::hold(*claim, std::move(*fd));
  return claim;
}

Result<std::optional<PartialClaim>> claim_new_partial(const fs::path& path) {
  std::optional<PartialClaim> claim = PartialClaimAccess::claim(path);
  if (!claim) return claim;
  UniqueFd fd{
      ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPartialMode)};
  if (!fd.valid()) {
    if (errno == EEXIST) return std::optional<PartialClaim>();
    return error_from_io(errno);
  }
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::optional<PartialClaim>();
    return error_from_io(errno);
  }
  PartialClaimAccess::hold(*claim, std::move(fd));
  return claim;
}

}  // namespace pelmar::core
