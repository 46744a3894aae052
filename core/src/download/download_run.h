#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "api/api_client.h"
#include "api/download_records.h"
#include "base/cancel_flag.h"
#include "download/publish_probe.h"
#include "progress/progress_event.h"

namespace pelmar::core {

class ProgressTracker;

// The root tracker of a download task over `manifest`: kind "download", the files'
// summed sizes (saturating at 2^64 - 1) and their count, the client's shared limits.
// Publishes nothing yet.
std::shared_ptr<ProgressTracker> make_download_tracker(const ApiClient& client,
                                                       const ProgressSink& sink,
                                                       std::string_view task_id,
                                                       const Manifest& manifest);

// The whole life of one download task after its start: fetches the download's whole
// manifest (without renewal), makes the task's root tracker of kind "download" over the
// files' summed sizes and count with the client's shared limits, drives the download
// into `destination` (the ledger removed after success; the destination probed with
// `probe_rename` before any storage request) and publishes exactly one
// terminal event, forced: "done" with `destination` as given, "cancelled", or "error"
// with the error's display text. A manifest that cannot be fetched gives that "error"
// from a tracker of 0 bytes and 0 files, and nothing before it. The cancel flag is
// first looked at by the file jobs. Blocks the calling worker thread.
void run_download(const std::shared_ptr<ApiClient>& client, std::string download_id,
                  std::filesystem::path destination, std::string_view task_id,
                  const ProgressSink& sink, const CancelFlagPtr& cancel,
                  const NoReplaceRename& probe_rename = rename_in_folder);

}  // namespace pelmar::core
