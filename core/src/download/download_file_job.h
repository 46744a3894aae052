#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "api/api_client.h"
#include "api/download_records.h"
#include "base/result.h"
#include "download/download_ledger.h"
#include "download/manifest_holder.h"
#include "base/cancel_flag.h"
#include "progress/progress_tracker.h"

namespace pelmar::core {

// The download's ledger as its jobs share it. The mutex is held to look an entry up,
// and across every change together with its persist, so ledger writes never overlap
// and each written file holds every earlier change.
struct SharedDownloadLedger {
  SharedDownloadLedger(DownloadTransferResume loaded, const PinnedDir& in)
      : ledger(std::move(loaded)), folder(in) {}

  std::mutex mu;
  LiveDownloadLedger ledger;  // under mu
  // The destination, where the ledger file lies.
  const PinnedDir& folder;
};

// What every per-file job of one download borrows from its driver for the length of
// the driver's call.
struct DownloadJobContext {
  ApiClient& client;
  const std::string& download_id;
  // The destination, pinned: every folder, partial, resume record and the ledger are
  // reached from it by descriptor. Its path (as the caller gave it) is used only for
  // texts and for the ledger's relative paths.
  const PinnedDir& destination;
  // Goes into partial names, so it must be the id the tracker's events carry.
  const std::string& task_id;
  const std::shared_ptr<ProgressTracker>& tracker;
  const CancelFlag& cancel;
  ManifestHolder& holder;
  RenewalGate& gate;
  SharedDownloadLedger& ledger;
};

// The size of the pieces a file is fetched in: with ranges, 32 MiB or, for files over
// 128 GiB, size / 4096 rounded up to whole MiB, so no file has more than 4096 chunks;
// without ranges the whole file (at least 1).
std::uint64_t download_chunk_size(const ManifestFile& file);

// Brings the manifest's file at `index` into the destination: waits for a download
// transfer slot (Cancelled while waiting), renews the manifest when it is older than
// 720 s, maps the sender's path to a safe local one, skips the file when the ledger
// lists a copy that is still intact (re-hashed; a stale entry is dropped from the
// ledger file first), creates the folders one by one from the pinned destination
// without following links, fetches the content
// into a claimed partial, publishes it under a name that did not exist before and
// records it in the ledger. The published file is never replaced, and no step here
// removes the partial: a failed or cancelled job leaves it for the next run.
Status download_file(const DownloadJobContext& context, std::size_t index);

}  // namespace pelmar::core
