/*
 * Runs a download task from its manifest to the one closing event. run_download fetches the
 * manifest, makes the tracker from its totals, moves it into the run that drive_download carries
 * out, and turns the resulting status into that event through publish_end. The run and the closing
 * event share one tracker. A failed fetch skips the drive and closes on a tracker of its own.
 */
#include "download/download_run.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

#include "api/download_requests.h"
#include "download/download_driver.h"
#include "progress/progress_tracker.h"

namespace pelmar::core {
namespace {

constexpr std::uint64_t kMaxTotal = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t kMaxFileCount = std::numeric_limits<std::uint32_t>::max();

// A manifest that claims more than 2^64 - 1 bytes in all reports that much rather than
// a small wrapped-around total.
std::uint64_t total_size(const Manifest& manifest) {
  std::uint64_t total = 0;
  for (const ManifestFile& file : manifest.files) {
    // The room left is compared before adding, so the sum cannot wrap: with 10 bytes of room, a
    // file of 11 gives kMaxTotal. Once there, the room is 0 and the total stays put.
    total = file.size_bytes > kMaxTotal - total ? kMaxTotal : total + file.size_bytes;
  }
  return total;
}

// The run's last event: done, cancelled (also when the stop came during the manifest),
// or the error.
void publish_end(ProgressTracker& tracker, const Status& outcome, const std::string& dest_dir) {
  if (outcome) {
    tracker.publish("done", true, {.dest_dir = dest_dir});
  } else if (outcome.error().is(CoreError::Kind::Cancelled)) {
    tracker.publish("cancelled", true);
  } else {
    tracker.publish("error", true, {.error = describe_error(outcome.error())});
  }
}

}  // namespace

std::shared_ptr<ProgressTracker> make_download_tracker(const ApiClient& client,
                                                       const ProgressSink& sink,
                                                       std::string_view task_id,
                                                       const Manifest& manifest) {
  // The minimum is taken in size_t, before narrowing; a plain cast would turn 4,294,967,296 files
  // into 0.
  const std::uint32_t file_count =
      static_cast<std::uint32_t>(std::min<std::size_t>(manifest.files.size(), kMaxFileCount));
  return ProgressTracker::create_under(client.shared_limits(), sink, std::string(task_id),
                                       "download", total_size(manifest), file_count);
}

void run_download(const std::shared_ptr<ApiClient>& client, std::string download_id,
                  std::filesystem::path destination, std::string_view task_id,
                  const ProgressSink& sink, const CancelFlagPtr& cancel,
                  const NoReplaceRename& probe_rename) {
  Result<Manifest> manifest = fetch_manifest(*client, cancel.get(), download_id, /*renew=*/false);
  if (!manifest) {
    // The temporary shared pointer lives until the end of this statement, so the reference given
    // to publish_end stays valid throughout the call.
    publish_end(*ProgressTracker::create_under(client->shared_limits(), sink, std::string(task_id),
                                               "download", 0, 0),
                std::move(manifest).error(), "");
    return;
  }
  // Made before the manifest is moved into the run below, since the totals are read from its file
  // list.
  const std::shared_ptr<ProgressTracker> tracker =
      make_download_tracker(*client, sink, task_id, *manifest);

  // Copied now because `destination` is moved into the run, while the closing event still needs
  // its text.
  const std::string dest_dir = destination.string();
  Status outcome = drive_download(DownloadRun{.manifest = std::move(manifest).value(),
                                              .client = client,
                                              .download_id = std::move(download_id),
                                              .destination = std::move(destination),
                                              .folder = std::nullopt,
                                              .task_id = std::string(task_id),
                                              .tracker = tracker,
                                              .cancel = cancel,
                                              .keep_ledger = false,
                                              .probe_rename = probe_rename});
  publish_end(*tracker, outcome, dest_dir);
}

}  // namespace pelmar::core
