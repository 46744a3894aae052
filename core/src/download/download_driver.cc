#include "download/download_driver.h"

#include <cstddef>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "base/task.h"
#include "download/download_file_job.h"
#include "download/download_ledger.h"
#include "download/manifest_holder.h"

namespace pelmar::core {
namespace {

namespace fs = std::filesystem;

// Jobs in flight at once; each still waits for a transfer slot, so the user's limit on
// concurrent downloads decides how many actually transfer.
constexpr std::size_t kMaxJobs = 64;

// Creates the destination with its parents and pins it: from here on every file of the
// download is reached through this descriptor, whatever is renamed or replaced along
// the path. A link at the destination itself is followed once, here: it is the folder
// the user chose.
Result<PinnedDir> open_destination(const fs::path& destination) {
  std::error_code error;
  fs::create_directories(destination, error);
  if (error) return error_from_io(error.value());
  return PinnedDir::open(destination, /*follow_last=*/true);
}

// Runs one job per file, in manifest order, and answers the failure of the job that
// finished first among the failed ones.
Status run_file_jobs(const DownloadJobContext& context, std::size_t file_count) {
  std::optional<CoreError> first_failure;
  JoinSet<void> jobs;
  auto join_one = [&] {
    std::optional<Status> ended = jobs.join_next();
    if (ended && !*ended && !first_failure) first_failure = std::move(*ended).error();
  };
  for (std::size_t index = 0; index < file_count; ++index) {
    if (jobs.size() >= kMaxJobs) join_one();
    // A job that cannot start hands its error to join_next().
    (void)jobs.spawn("download file", [&context, index] { return download_file(context, index); });
  }
  while (!jobs.empty()) join_one();
  if (first_failure) return *std::move(first_failure);
  return ok_status();
}

}  // namespace

Status drive_download(DownloadRun run) {
  std::vector<ManifestFile>& files = run.manifest.files;
  if (files.empty()) return CoreError::other("transfer has no files");
  run.tracker->publish("transferring", true);
  const PinnedDir destination =
      run.folder ? std::move(*run.folder) : PELMAR_TRY(open_destination(run.destination));

  SharedDownloadLedger ledger(load_download_ledger(destination, run.download_id), destination);
  ApiClient& client = *run.client;
  const std::size_t file_count = files.size();
  ManifestHolder holder(std::move(files), client.clock().now());
  RenewalGate gate(client.clock().now());

  const DownloadJobContext context{.client = client,
                                   .download_id = run.download_id,
                                   .destination = destination,
                                   .task_id = run.task_id,
                                   .tracker = run.tracker,
                                   .cancel = *run.cancel,
                                   .holder = holder,
                                   .gate = gate,
                                   .ledger = ledger};
  PELMAR_CHECK(run_file_jobs(context, file_count));
  if (!run.keep_ledger) remove_download_ledger(destination, run.download_id);
  return ok_status();
}

}  // namespace pelmar::core
