#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "api/api_client.h"
#include "base/cancel_flag.h"
#include "base/lock_file.h"
#include "base/pinned_dir.h"
#include "base/result.h"
#include "download/publish_probe.h"
#include "live/live_jobs.h"
#include "progress/progress_event.h"

namespace pelmar::core {

// The lock file that keeps a second receiver out of a destination folder.
inline constexpr std::string_view kIncomingLockName = ".halvenmark-incoming.lock";
// Under the configuration directory: one checkpoint per account and destination.
inline constexpr std::string_view kIncomingDir = "incoming";

// One receiver session: proves the sign-in, refuses a destination that cannot publish
// (check_publishes_safely with `probe_rename`), locks the destination, reads the
// checkpoint (refusing a damaged one or one of another account, server or folder, and
// leaving it as it is), then runs passes with a "waiting" event and a 3 s pause after
// each, or a 10 s pause after a transport failure, 429 or 5xx. With a transfer id it
// ends with success once that package was received whole and is closed; without one it
// ends only by its cancel flag (Cancelled) or a failure. Before every pass, package and
// batch it checks that the client is still signed in to the same server as the same
// user (Unauthenticated otherwise). Emits no terminal event. Blocks its worker.
Status run_incoming(const std::shared_ptr<ApiClient>& client, const MirrorJob& job,
                    std::string_view task_id, const ProgressSink& sink, const CancelFlagPtr& cancel,
                    const NoReplaceRename& probe_rename = rename_in_folder);

// Locks the pinned folder `destination` through its lock file, which must be a regular
// file (not a link, folder, FIFO or device): Other "Unsafe incoming download lock
// file."; held by another session: Other "This directory already has an active
// incoming download.".
Result<LockFile> lock_incoming_destination(const PinnedDir& destination);

}  // namespace pelmar::core
