#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <vector>

#include "base/result.h"
#include "download/partial_file.h"
#include "download/ranged_get.h"

namespace pelmar::core {

// At most this many range workers fetch one file's chunks at once.
inline constexpr std::size_t kMaxRangeWorkers = 24;

// The resume record of the partial being filled, shared by the file's transfer and its
// workers. The lock is held across each write of the record, so records are written one
// at a time and each contains every chunk recorded before it.
struct SharedResumeState {
  // The record's pinned folder (the partial's) and name.
  const PinnedDir& folder;
  std::string name;
  std::mutex mu;
  DownloadResumeState state;  // under mu
};

// Puts `chunk` into the state's completed list (replacing an entry of the same index,
// keeping ascending index order) and persists the record, all under the state's lock.
// The persist's error is returned.
Status record_completed_chunk(SharedResumeState& resume, const DownloadResumeChunk& chunk);

// The chunks one file's workers share out: the pending indexes (ascending, read-only),
// the cursor that hands each to exactly one worker, and what they finished.
struct RangeWork {
  std::vector<std::uint64_t> pending;
  std::atomic<std::size_t> cursor{0};
  std::mutex results_mu;
  std::vector<DownloadResumeChunk> results;  // under results_mu, finishing order
};

// Takes chunks from `work` until none is left: reads the file's current URL before each,
// fetches it with get_download_range, records it, and appends it to the results. Ends
// with the first failure, with Cancelled once `context.cancel` is set, and with Other
// "server ignored a mid-transfer Range request" when storage answers with the whole file.
Status range_download_worker(const RangeContext& context, RangeWork& work,
                             SharedResumeState& resume);

// Fetches every chunk of `pending` with min(pending, 24) range_download_worker threads and
// answers the chunks they finished. The first failure stops the others (each at its next
// wait, within about 100 ms) and is returned once every worker has ended; a cancel of
// `context.cancel` reaches them the same way. A worker that throws gives Other "download
// worker task panicked: {what}". Every worker has ended when this returns, so none writes into
// the partial afterwards.
Result<std::vector<DownloadResumeChunk>> run_range_workers(const RangeContext& context,
                                                           std::vector<std::uint64_t> pending,
                                                           SharedResumeState& resume);

}  // namespace pelmar::core
