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

// The partial becomes the user's file: the usual mode of a new file.
constexpr mode_t kPartialMode = 0666;

// The partials claimed by per-file jobs of this process, by folder identity and name.
// Its lock is held for one insertion or removal, never across a wait.
class ClaimSet {
 public:
  static ClaimSet& process() {
    static ClaimSet claims;
    return claims;
  }

  bool insert(const PartialClaim::Key& key) {
    std::lock_guard lock(mu_);
    return keys_.insert(key).second;
  }

  void erase(const PartialClaim::Key& key) {
    std::lock_guard lock(mu_);
    keys_.erase(key);
  }

 private:
  std::mutex mu_;
  std::set<PartialClaim::Key> keys_;
};

}  // namespace

// The one way to make and fill a claim.
struct PartialClaimAccess {
  // A claim on `name` in `folder` in this process's set, not yet holding the file.
  static Result<std::optional<PartialClaim>> claim(const PinnedDir& folder, std::string_view name) {
    struct stat st {};
    if (::fstat(folder.fd(), &st) != 0) return error_from_io(errno);
    PinnedDir shared = PELMAR_TRY(folder.share());
    PartialClaim::Key key{st.st_dev, st.st_ino, std::string(name)};
    if (!ClaimSet::process().insert(key)) return std::optional<PartialClaim>();
    return std::optional<PartialClaim>(PartialClaim(std::move(shared), std::move(key)));
  }

  static void hold(PartialClaim& claim, UniqueFd fd) { claim.fd_ = std::move(fd); }
};

namespace {

// Locks the partial `fd`, just opened as `name` in `folder`, unless another open holds
// it. Nothing either when `name` no longer names it once the lock is ours: a holder that
// cleaned the partial up may have removed it, or someone replaced it, before the lock
// was ours, and then the lock protects nothing at that name.
Result<std::optional<UniqueFd>> lock_if_still_named(const PinnedDir& folder, std::string_view name,
                                                    UniqueFd fd, const struct stat& opened,
                                                    const BeforeLock& before_lock) {
  if (before_lock) before_lock();
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::optional<UniqueFd>();
    return error_from_io(errno);
  }
  const Result<std::optional<struct stat>> named = folder.stat_entry(name);
  if (!named || !*named || (*named)->st_dev != opened.st_dev || (*named)->st_ino != opened.st_ino) {
    return std::optional<UniqueFd>();
  }
  return std::optional<UniqueFd>(std::move(fd));
}

// The partial `name` in `folder`, opened read-write without following a link (created
// when `create` is set) and locked. Nothing when it is not ours to use: missing, not a
// regular file with a single name, locked by another open (another process, or another
// job of this one), or replaced between the open and the lock.
Result<std::optional<UniqueFd>> open_and_lock(const PinnedDir& folder, std::string_view name,
                                              bool create, const BeforeLock& before_lock) {
  // O_NONBLOCK keeps a FIFO planted at the name from blocking the open.
  UniqueFd fd = folder.open_file(name, O_RDWR | O_NONBLOCK | (create ? O_CREAT : 0), kPartialMode);
  if (!fd.valid()) return std::optional<UniqueFd>();
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return error_from_io(errno);
  if (!S_ISREG(opened.st_mode) || opened.st_nlink != 1) return std::optional<UniqueFd>();
  const int status_flags = ::fcntl(fd.get(), F_GETFL);
  if (status_flags < 0 || ::fcntl(fd.get(), F_SETFL, status_flags & ~O_NONBLOCK) != 0) {
    return error_from_io(errno);
  }
  return lock_if_still_named(folder, name, std::move(fd), opened, before_lock);
}

}  // namespace

PartialClaim::PartialClaim(PartialClaim&& other) noexcept
    : folder_(std::move(other.folder_)),
      key_(std::move(other.key_)),
      fd_(std::move(other.fd_)),
      claimed_(other.claimed_) {
  other.claimed_ = false;
}

PartialClaim& PartialClaim::operator=(PartialClaim&& other) noexcept {
  if (this != &other) {
    release();
    folder_ = std::move(other.folder_);
    key_ = std::move(other.key_);
    fd_ = std::move(other.fd_);
    claimed_ = std::exchange(other.claimed_, false);
  }
  return *this;
}

void PartialClaim::release() {
  // Unlocked before the name leaves the set, so that a job that claims it next finds it
  // unlocked.
  fd_.reset();
  if (claimed_) ClaimSet::process().erase(key_);
  claimed_ = false;
}

Result<std::optional<PartialClaim>> claim_and_lock(const PinnedDir& folder, std::string_view name,
                                                   bool create, const BeforeLock& before_lock) {
  std::optional<PartialClaim> claim = PELMAR_TRY(PartialClaimAccess::claim(folder, name));
  if (!claim) return claim;
  std::optional<UniqueFd> fd = PELMAR_TRY(open_and_lock(folder, name, create, before_lock));
  if (!fd) return std::optional<PartialClaim>();
  PartialClaimAccess::hold(*claim, std::move(*fd));
  return claim;
}

Result<std::optional<PartialClaim>> claim_new_partial(const PinnedDir& folder,
                                                      std::string_view name,
                                                      const BeforeLock& before_lock) {
  std::optional<PartialClaim> claim = PELMAR_TRY(PartialClaimAccess::claim(folder, name));
  if (!claim) return claim;
  UniqueFd created = folder.open_file(name, O_RDWR | O_CREAT | O_EXCL, kPartialMode);
  if (!created.valid()) {
    if (errno == EEXIST) return std::optional<PartialClaim>();
    return error_from_io(errno);
  }
  struct stat opened {};
  if (::fstat(created.get(), &opened) != 0) return error_from_io(errno);
  // Until the lock, a scan of another process could take the new, empty partial for
  // one that a kill left without its resume record, and remove it.
  std::optional<UniqueFd> fd =
      PELMAR_TRY(lock_if_still_named(folder, name, std::move(created), opened, before_lock));
  if (!fd) return std::optional<PartialClaim>();
  PartialClaimAccess::hold(*claim, std::move(*fd));
  return claim;
}

void remove_orphan_resume_record(const PinnedDir& folder, std::string_view partial,
                                 std::string_view record,
                                 const std::vector<std::string>& record_temps) {
  const Result<std::optional<PartialClaim>> claim = PartialClaimAccess::claim(folder, partial);
  if (!claim || !*claim) return;
  const Result<std::optional<struct stat>> partial_entry = folder.stat_entry(partial);
  if (!partial_entry || *partial_entry) return;
  for (const std::string& temp : record_temps) static_cast<void>(folder.remove(temp));
  const Result<std::optional<struct stat>> record_entry = folder.stat_entry(record);
  if (!record_entry || !*record_entry || !S_ISREG((*record_entry)->st_mode)) return;
  static_cast<void>(folder.remove(record));
}

}  // namespace pelmar::core
