#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "api/download_records.h"
#include "base/json.h"
#include "core/download/download_engine_support.h"
#include "download/manifest_holder.h"
#include "download/ranged_get.h"
#include "base/cancel_flag.h"
#include "progress/progress_tracker.h"
#include "support/event_log.h"

namespace pelmar::core::testing {

// One file sent to the development service and opened as a download, with the holder,
// gate and tracker that a download run would give its chunk fetches.
class RangeTransferTest : public DownloadEngineTest {
 protected:
  // 25 bytes: with 10-byte chunks, chunks 0 and 1 are full and chunk 2 holds 5 bytes.
  static constexpr std::string_view kContent = "abcdefghijklmnopqrstuvwxy";
  static constexpr std::uint64_t kChunk = 10;

  // Sends `content` as "f.bin" and builds holder, gate (its last renewal a minute ago)
  // and tracker from the download's manifest.
  void open_download(std::string_view content = kContent);

  ManifestFile file() const { return holder_->file(0); }
  RangeContext context(int partial_fd, std::uint64_t chunk_size, const CancelFlag& cancel);
  // Serves the object GETs wrong as `fault` says (the fault keys of the service).
  void add_get_fault(Json fault) const;
  std::uint64_t renewals() const;
  // Waits until storage has been asked for `count` objects in all since the last reset;
  // a failure naming the wait after a minute.
  ::testing::AssertionResult wait_for_storage_gets(std::uint64_t count) const;

  std::string download_id_;
  std::unique_ptr<ManifestHolder> holder_;
  std::unique_ptr<RenewalGate> gate_;
  EventLog log_;
  std::shared_ptr<ProgressTracker> tracker_;
  std::mutex partial_write_mu_;
};

}  // namespace pelmar::core::testing
