#pragma once

#include <functional>
#include <string_view>

#include "base/fs.h"
#include "base/pinned_dir.h"
#include "base/result.h"

namespace pelmar::core {

// The rename with which a probe asks a folder for a no-replace rename of `from` to `to`
// within `folder`. The program's own is rename_in_folder; tests hand in one that answers
// as a file system that refuses the flag does.
using NoReplaceRename = std::function<Result<RenameOutcome>(
    const PinnedDir& folder, std::string_view from, std::string_view to)>;

// PinnedDir::rename_no_replace, the rename that publishes every received file.
Result<RenameOutcome> rename_in_folder(const PinnedDir& folder, std::string_view from,
                                       std::string_view to);

// What a receive or the mirror ends with when its destination cannot publish a file
// without the risk of replacing another.
inline constexpr std::string_view kUnsafeDestinationText =
    "The file system of this directory cannot save files without the risk of replacing "
    "existing ones. Choose a download directory on another drive.";

// Learns, before anything is fetched into `destination`, whether its file system takes
// the no-replace rename that every publication needs: an empty hidden probe file of a
// random name of its own is made exclusively, renamed with `rename` to another such
// name, and removed. A refusal of the flag (EINVAL, EOPNOTSUPP or ENOSYS) is Other
// kUnsafeDestinationText. Anything else is success, a probe that cannot be made
// included: the steps after it meet such a folder and report it in their own words.
// The probe removes or changes no entry but its own file and leaves nothing behind; a
// kill during it leaves at most one empty hidden file, ".pelmar-rename-probe." and a
// UUID (".moved" after it once renamed), which no later probe touches.
Status check_publishes_safely(const PinnedDir& destination,
                              const NoReplaceRename& rename = rename_in_folder);

}  // namespace pelmar::core
