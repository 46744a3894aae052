#include "download/publish_probe.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <string>

#include "base/unique_fd.h"

namespace pelmar::core {
namespace {

// Fixed names, so that the next probe knows what a killed one left without listing the
// user's folder.
constexpr std::string_view kProbeName = ".pelmar-rename-probe";
constexpr std::string_view kMovedName = ".pelmar-rename-probe.moved";

// What a file system without the flag answers: EINVAL (FUSE also turns a server's
// ENOSYS into it), EOPNOTSUPP from a server that says so itself, and ENOSYS from a
// system without renameat2, where no folder can publish either.
bool is_refusal(const CoreError& error) {
  return error == error_from_io(EINVAL) || error == error_from_io(EOPNOTSUPP) ||
         error == error_from_io(ENOSYS);
}

// An exclusive flock of `folder` through an open file of its own, so that no probe takes
// back the probe file of another that is still running. Invalid when the folder cannot
// be locked. The only holders are probes, each for a few calls.
UniqueFd take_turn(const PinnedDir& folder) {
  UniqueFd turn{::openat(folder.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (!turn.valid()) return turn;
  while (::flock(turn.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return UniqueFd{};
  }
  return turn;
}

Status remove_probe_files(const PinnedDir& folder) {
  PELMAR_CHECK(folder.remove(kProbeName));
  return folder.remove(kMovedName);
}

}  // namespace

Result<RenameOutcome> rename_in_folder(const PinnedDir& folder, std::string_view from,
                                       std::string_view to) {
  return folder.rename_no_replace(from, to);
}

Status check_publishes_safely(const PinnedDir& destination, const NoReplaceRename& rename) {
  const UniqueFd turn = take_turn(destination);
  // A probe that cannot be made tells nothing; the receive goes on as it would without.
  if (!turn.valid()) return ok_status();
  // With the turn held, probe files are what a kill left.
  if (!remove_probe_files(destination)) return ok_status();
  if (!destination.open_file(kProbeName, O_WRONLY | O_CREAT | O_EXCL, 0600).valid()) {
    return ok_status();
  }
  // From here to the removal, a kill leaves the empty probe file under one of its names.
  const Result<RenameOutcome> moved = rename(destination, kProbeName, kMovedName);
  static_cast<void>(remove_probe_files(destination));  // one that stays goes next time
  if (!moved && is_refusal(moved.error())) {
    return CoreError::other(std::string(kUnsafeDestinationText));
  }
  return ok_status();
}

}  // namespace pelmar::core
