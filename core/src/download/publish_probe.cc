#include "download/publish_probe.h"

#include <fcntl.h>

#include <cerrno>
#include <string>

#include "base/uuid.h"

namespace pelmar::core {
namespace {

// What a file system without the flag answers: EINVAL (FUSE also turns a server's
// ENOSYS into it), EOPNOTSUPP from a server that says so itself, and ENOSYS from a
// system without renameat2, where no folder can publish either.
bool is_refusal(const CoreError& error) {
  return error == error_from_io(EINVAL) || error == error_from_io(EOPNOTSUPP) ||
         error == error_from_io(ENOSYS);
}

}  // namespace

Result<RenameOutcome> rename_in_folder(const PinnedDir& folder, std::string_view from,
                                       std::string_view to) {
  return folder.rename_no_replace(from, to);
}

// Random names keep each probe's file its own: the exclusive create makes nothing over
// an entry already there, the no-replace rename moves nothing over one, and the removal
// follows the file to the one name the rename's outcome says it has. Two probes of one
// folder at once never meet.
Status check_publishes_safely(const PinnedDir& destination, const NoReplaceRename& rename) {
  const std::string name = ".pelmar-rename-probe." + new_uuid_v4();
  const std::string moved = name + ".moved";
  // A probe that cannot be made tells nothing; the receive goes on as it would without.
  if (!destination.open_file(name, O_WRONLY | O_CREAT | O_EXCL, 0600).valid()) {
    return ok_status();
  }
  // From here to the removal, a kill leaves the empty probe file under one of its names.
  const Result<RenameOutcome> outcome = rename(destination, name, moved);
  const bool was_moved = outcome && *outcome == RenameOutcome::kRenamed;
  static_cast<void>(destination.remove(was_moved ? moved : name));
  if (!outcome && is_refusal(outcome.error())) {
    return CoreError::other(std::string(kUnsafeDestinationText));
  }
  return ok_status();
}

}  // namespace pelmar::core
