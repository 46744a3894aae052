#include "download/download_driver.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "base/task.h"
#include "download/download_file_job.h"
#include "download/download_ledger.h"
#include "download/finished_leftovers.h"
#include "download/ledger_committer.h"
#include "download/local_names.h"
#include "download/manifest_holder.h"

namespace pelmar::core {
namespace {

namespace fs = std::filesystem;

// Jobs in flight at once; each still waits for a transfer slot, so the user's limit on
// concurrent downloads decides how many actually transfer.
constexpr std::size_t kMaxJobs = 64;

// Creates the folders of `destination` that are missing, one at a time from the
// outermost, and answers those that this call made, outermost first: one that someone
// else made meanwhile is not among them. Something other than a folder on the way is
// ENOTDIR; an empty path, which names no folder, EINVAL.
Result<std::vector<fs::path>> create_missing_folders(const fs::path& destination) {
  if (destination.empty()) return error_from_io(EINVAL);
  std::vector<fs::path> made;
  fs::path folder;
  for (const fs::path& part : destination) {
    folder /= part;
    std::error_code error;
    const fs::file_status status = fs::status(folder, error);
    if (fs::is_directory(status)) continue;
    if (fs::exists(status)) return error_from_io(ENOTDIR);
    if (fs::create_directory(folder, error)) {
      made.push_back(folder);
    } else if (error) {
      return error_from_io(error.value());
    }
  }
  return made;
}

// Creates the destination with its parents and pins it: from here on every file of the
// download is reached through this descriptor, whatever is renamed or replaced along
// the path. A link at the destination itself is followed once, here: it is the folder
// the user chose. Then the folder is probed: one that cannot publish is refused before
// anything is fetched into it, and the folders made for it go again, deepest first.
// rmdir takes only an empty folder, so one that has meanwhile come to hold something
// stays.
Result<PinnedDir> open_destination(const fs::path& destination,
                                   const NoReplaceRename& probe_rename) {
  const std::vector<fs::path> made = PELMAR_TRY(create_missing_folders(destination));
  PinnedDir folder = PELMAR_TRY(PinnedDir::open(destination, /*follow_last=*/true));
  Status probed = check_publishes_safely(folder, probe_rename);
  if (!probed) {
    for (auto it = made.rbegin(); it != made.rend(); ++it) ::rmdir(it->c_str());
    return std::move(probed).error();
  }
  return folder;
}

// Runs one job per file, admitted in manifest order, on at most kMaxJobs threads that
// each take the next index when their job ends (a thread per file would cost more than
// a small file's whole transfer). Answers the failure of the job that finished first
// among the failed ones; every job runs whatever the others do.
Status run_file_jobs(const DownloadJobContext& context, std::size_t file_count) {
  std::mutex failure_mu;
  std::optional<CoreError> first_failure;
  auto note = [&](Status ended) {
    std::lock_guard lock(failure_mu);
    if (!ended && !first_failure) first_failure = std::move(ended).error();
  };
  for_each_index_on_threads(
      "download file", file_count, kMaxJobs,
      [&](std::size_t index) {
        note(run_guarded("download file", [&] { return download_file(context, index); }));
      },
      [&](CoreError failed) { note(std::move(failed)); });
  if (first_failure) return *std::move(first_failure);
  return ok_status();
}

// Where each file of a download that ran to its end lies, as the ledger names it.
std::vector<FinishedFile> finished_files(const ManifestHolder& holder,
                                         const LedgerCommitter& ledger) {
  std::vector<FinishedFile> files;
  files.reserve(holder.size());
  for (std::size_t index = 0; index < holder.size(); ++index) {
    const ManifestFile file = holder.file(index);
    if (std::optional<DownloadCompletedFile> entry =
            ledger.find(download_ledger_key(file, index))) {
      files.push_back(FinishedFile{.relative_path = std::move(entry->relative_path),
                                   .file_key = download_file_key(file)});
    }
  }
  return files;
}

}  // namespace

Status drive_download(DownloadRun run) {
  std::vector<ManifestFile>& files = run.manifest.files;
  if (files.empty()) return CoreError::other("transfer has no files");
  run.tracker->publish("transferring", true);
  const PinnedDir destination =
      run.folder ? std::move(*run.folder)
                 : PELMAR_TRY(open_destination(run.destination, run.probe_rename));

  ApiClient& client = *run.client;
  const std::size_t file_count = files.size();
  LedgerCommitter ledger(load_download_ledger(destination, run.download_id), file_count,
                         destination, client.clock());
  ManifestHolder holder(std::move(files), client.clock().now());
  RenewalGate gate(client.clock().now());
  PartialListings partials;

  const DownloadJobContext context{.client = client,
                                   .download_id = run.download_id,
                                   .destination = destination,
                                   .task_id = run.task_id,
                                   .tracker = run.tracker,
                                   .cancel = *run.cancel,
                                   .holder = holder,
                                   .gate = gate,
                                   .ledger = ledger,
                                   .partials = partials};
  // Every finished file is named in the ledger file and published before the answer,
  // whatever the jobs' outcome.
  Status jobs = run_file_jobs(context, file_count);
  Status published = ledger.flush();
  PELMAR_CHECK(std::move(jobs));
  PELMAR_CHECK(std::move(published));
  // Before the ledger goes: a kill meanwhile leaves it, and the rerun finds every file
  // done and comes here again.
  take_back_finished_leftovers(destination, partials, run.download_id,
                               finished_files(holder, ledger));
  if (!run.keep_ledger) remove_download_ledger(destination, run.download_id);
  return ok_status();
}

}  // namespace pelmar::core
