#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "api/api_client.h"
#include "api/download_records.h"
#include "base/cancel_flag.h"
#include "base/pinned_dir.h"
#include "base/result.h"
#include "download/publish_probe.h"
#include "progress/progress_tracker.h"

namespace pelmar::core {

// The inputs of one drive_download call; the caller keeps nothing of it.
struct DownloadRun {
  // All pages joined; only `files` is used.
  Manifest manifest;
  // Its download limiter admits the files; renewals and storage requests go through it.
  std::shared_ptr<ApiClient> client;
  // Names the ledger and goes into every renewal.
  std::string download_id;
  // As the caller gives it; it need not exist yet.
  std::filesystem::path destination;
  // The destination already opened by a caller that checked it (a package folder); the
  // driver then neither creates nor opens `destination`, which names it in texts only.
  std::optional<PinnedDir> folder;
  // The id of the task the tracker's events carry (it goes into partial names).
  std::string task_id;
  // The task's root tracker.
  std::shared_ptr<ProgressTracker> tracker;
  CancelFlagPtr cancel;
  // Leave the ledger after a fully successful run, for a caller that manages it itself.
  bool keep_ledger = false;
  // The rename that probes a destination the driver opens itself (check_publishes_safely).
  NoReplaceRename probe_rename = rename_in_folder;
};

// Fetches every file of the manifest into the destination: publishes "transferring",
// creates the destination with its parents and opens it once (a link at the destination
// itself is followed; nothing below it ever is) and probes it with `probe_rename`
// (check_publishes_safely, before any storage request), loads the download's ledger and
// runs one per-file job per file, at most 64 at once on worker threads of their own (each
// first waits for a download transfer slot), admitted in manifest order. Every job runs to
// its end whatever the others do; all are joined before this returns. The answer is the
// failure of the job that failed first (files already published stay published and in
// the ledger), or success, after which the ledger is removed unless `keep_ledger`.
// Publishes no terminal event. Failures: Other "transfer has no files" for an empty
// manifest, before anything is published or created; Io when the destination cannot be
// created; Other kUnsafeDestinationText when it cannot publish; a job's error.
Status drive_download(DownloadRun run);

}  // namespace pelmar::core
