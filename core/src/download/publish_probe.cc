#include "download/publish_probe.h"

#include <fcntl.h>

#include <cerrno>
#include <string>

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

Status remove_probe_files(const PinnedDir& folder) {
  PELMAR_CHECK(folder.remove(kProbeName));
  return folder.remove(kMovedName);
}

}  // namespace

Result<RenameOutcome> rename_in_folder(const PinnedDir& folder, std::string_view from,
                                       std::string_view to) {
  return folder.rename_no_replace(from, to);
}

// Two probes of one folder at once share the names; neither waits for the other. Each
// step one of them spoils for the other (its file taken back, its create or rename
// finding the other's file) ends that probe with ENOENT or EEXIST, which tell nothing,
// never with a refusal; and each probe removes both names after its own create, so the
// last to end leaves nothing.
Status check_publishes_safely(const PinnedDir& destination, const NoReplaceRename& rename) {
  // Probe files here are what a kill left.
  if (!remove_probe_files(destination)) return ok_status();
  // A probe that cannot be made tells nothing; the receive goes on as it would without.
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
