#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "api/api_client.h"
#include "base/pinned_dir.h"
#include "live/checkpoint_writer.h"
#include "live/live_jobs.h"
#include "live/mirror_state.h"
#include "base/cancel_flag.h"
#include "progress/progress_event.h"

namespace pelmar::core {

// One receiver session's values, fixed at its start (the state excepted, which every
// pass changes in place and which is authoritative for the whole session).
struct IncomingSession {
  std::shared_ptr<ApiClient> client;
  MirrorJob job;
  std::string task_id;
  ProgressSink sink;
  CancelFlagPtr cancel;
  // The server address as configured and the user id at the start.
  std::string origin;
  std::string user_id;
  // The chosen folder's canonical path, and the folder itself, pinned at the start:
  // package folders are made and opened from it by descriptor.
  std::filesystem::path destination;
  PinnedDir destination_dir;
  MirrorState state;
  // Writes the state to the checkpoint file, paced.
  CheckpointWriter checkpoint;
};

}  // namespace pelmar::core
