#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "api/api_client.h"
#include "api/download_records.h"
#include "base/result.h"
#include "download/ledger_committer.h"
#include "download/manifest_holder.h"
#include "download/partial_listing.h"
#include "base/cancel_flag.h"
#include "progress/progress_tracker.h"

namespace pelmar::core {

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
  // The ledger, and the publication of finished files after it names them.
  LedgerCommitter& ledger;
  // The partials found in the download's folders, each folder listed once.
  PartialListings& partials;
};

// The size of the pieces a file is fetched in: with ranges, 32 MiB or, for files over
// 128 GiB, size / 4096 rounded up to whole MiB, so no file has more than 4096 chunks;
// without ranges the whole file (at least 1).
std::uint64_t download_chunk_size(const ManifestFile& file);

// Brings the manifest's file at `index` into the destination: waits for a download
// transfer slot (Cancelled while waiting), renews the manifest when it is older than
// 720 s, maps the sender's path to a safe local one, skips the file when the ledger
// lists a copy that is still intact (re-hashed; a stale entry is dropped from the
// ledger), creates the folders one by one from the pinned destination without
// following links, fetches the content into a claimed partial and hands it to the
// ledger, which names it and then publishes it under a name that did not exist before
// (LedgerCommitter). The file is counted as done once handed over, before the job lets
// go of its slot and its place as the current file; the driver publishes every file
// handed over before it answers. The published file is never replaced, and no step
// here removes the partial: a failed or cancelled job leaves it for the next run.
Status download_file(const DownloadJobContext& context, std::size_t index);

}  // namespace pelmar::core
