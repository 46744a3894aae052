#include "live/package_receive.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "api/download_requests.h"
#include "base/text.h"
#include "download/download_driver.h"
#include "download/download_ledger.h"
#include "download/download_run.h"
#include "live/session_checks.h"

namespace pelmar::core {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kInvalidDownloadId = "INVALID_DOWNLOAD_ID";

// The saved folder must still be a real directory directly in the destination: a
// folder replaced by a link or a file is never written through. It is opened from the
// pinned destination and stays pinned, so a later swap does not lead elsewhere.
Result<PinnedDir> checked_package_folder(const PinnedDir& destination, const std::string& folder) {
  if (!is_safe_folder_name(folder)) return CoreError::other("Invalid saved package folder.");
  if (!PELMAR_TRY(destination.stat_entry(folder))) return error_from_io(ENOENT);
  std::optional<PinnedDir> opened = PELMAR_TRY(destination.open_child(folder));
  if (!opened) return CoreError::other("The package folder changed. Choose a safe destination.");
  return std::move(*opened);
}

// The package's folder, checked as above; one still reserved is made first, by the write
// that records it (unless a cancel stopped the making).
Result<PinnedDir> package_folder(IncomingSession& session, const std::string& package_id) {
  if (session.checkpoint.folders().waits(package_id)) {
    PELMAR_CHECK(session.checkpoint.write_now(session.state));
    if (session.checkpoint.folders().waits(package_id)) return CoreError::cancelled();
  }
  return checked_package_folder(session.destination_dir,
                                session.state.packages.at(package_id).folder);
}

// The next ids not yet received, in package order, at most one batch. The walk goes on
// from `from`, where the previous one stopped: every file before it was received or
// taken into a batch that has been received since (a package of many files would
// otherwise be walked from its start once per batch).
std::vector<std::string> next_batch(const LivePackage& package, const PackageReceipt& receipt,
                                    std::size_t& from) {
  std::vector<std::string> batch;
  for (; from < package.files.size() && batch.size() < kLiveDownloadBatch; ++from) {
    const std::string& id = package.files[from].file_id;
    if (!receipt.received.contains(id)) batch.push_back(id);
  }
  return batch;
}

Status run_batch(IncomingSession& session, const PinnedDir& folder, const ActiveDownload& active) {
  Manifest manifest =
      PELMAR_TRY(fetch_manifest(*session.client, session.cancel.get(), active.download_id, false));
  std::shared_ptr<ProgressTracker> tracker =
      make_download_tracker(*session.client, session.sink, session.task_id, manifest);
  return drive_download(DownloadRun{.manifest = std::move(manifest),
                                    .client = session.client,
                                    .download_id = active.download_id,
                                    .destination = folder.path(),
                                    .folder = PELMAR_TRY(folder.share()),
                                    .task_id = session.task_id,
                                    .tracker = std::move(tracker),
                                    .cancel = session.cancel,
                                    .keep_ledger = true});
}

// A new download for the same ids; the files the old one completed count for it.
Status replace_download(IncomingSession& session, const std::string& package_id,
                        const PinnedDir& folder, PackageReceipt& receipt) {
  const ActiveDownload old = *receipt.active;
  DownloadCreateResp created = PELMAR_TRY(
      create_live_download(*session.client, session.cancel.get(), package_id, old.file_ids));
  DownloadTransferResume ledger = load_download_ledger(folder, old.download_id);
  ledger.download_id = created.download_id;
  PELMAR_CHECK(persist_download_ledger(folder, ledger));
  receipt.active = ActiveDownload{created.download_id, old.file_ids};
  PELMAR_CHECK(session.checkpoint.write_now(session.state));
  remove_download_ledger(folder, old.download_id);
  return ok_status();
}

}  // namespace

Status receive_package(IncomingSession& session, const LivePackage& package) {
  MirrorState& state = session.state;
  FolderReservations& folders = session.checkpoint.folders();
  // A folder still reserved is made and checked only when a batch needs it.
  std::optional<PinnedDir> folder;
  if (!folders.waits(package.id)) folder = PELMAR_TRY(package_folder(session, package.id));
  bool replaced_in_batch = false;
  std::size_t walked = 0;  // files of the package looked at for batches
  for (;;) {
    if (session.cancel->is_cancelled()) return CoreError::cancelled();
    PELMAR_CHECK(ensure_same_account(*session.client, state.origin, state.user_id));
    PackageReceipt& receipt = state.packages.at(package.id);
    if (!receipt.active) {
      std::vector<std::string> batch = next_batch(package, receipt, walked);
      if (batch.empty()) {
        folders.record_closed(state, package.id, package.closed);
        return session.checkpoint.changed(state);
      }
      DownloadCreateResp created = PELMAR_TRY(
          create_live_download(*session.client, session.cancel.get(), package.id, batch));
      receipt.active = ActiveDownload{created.download_id, std::move(batch)};
      // On disk before any file of it is fetched, so that a restart resumes this
      // download instead of making another (a folder still reserved is made by this
      // write).
      PELMAR_CHECK(session.checkpoint.write_now(state));
      replaced_in_batch = false;
    }
    if (!folder) folder = PELMAR_TRY(package_folder(session, package.id));
    const Status outcome = run_batch(session, *folder, *receipt.active);
    if (outcome) {
      std::string finished = std::move(receipt.active->download_id);
      receipt.received.insert(receipt.active->file_ids.begin(), receipt.active->file_ids.end());
      receipt.active.reset();
      // Until a write names the files received, the ledger is what lets a restart
      // resume the download and find them done.
      PELMAR_CHECK(session.checkpoint.changed(state));
      session.checkpoint.remove_ledger_after_write(PELMAR_TRY(folder->share()),
                                                   std::move(finished));
      continue;
    }
    const CoreError& error = outcome.error();
    // A service that keeps forgetting its downloads must not spin the receiver.
    if (replaced_in_batch || !error.is(CoreError::Kind::Api) ||
        error.code() != kInvalidDownloadId) {
      return outcome;
    }
    PELMAR_CHECK(replace_download(session, package.id, *folder, receipt));
    replaced_in_batch = true;
  }
}

}  // namespace pelmar::core
