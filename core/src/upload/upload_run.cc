/*
 * Carries one upload task from the selected paths to its closing progress event. The scan yields
 * the entries; upload_entries builds the finalize body, opens a session matched by that body's
 * bytes, and drives it; clean_up_session then decides from the outcome what stays on disk. The
 * driver and the cleanup share the session's state by reference, so the cleanup works with the ids
 * and checksums recorded so far. Once a session is open the order is fixed: drive, clean up,
 * unlock, publish.
 */
#include "upload/upload_run.h"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "api/upload_requests.h"
#include "base/task.h"
#include "progress/progress_tracker.h"
#include "upload/finalize_body.h"
#include "upload/upload_driver.h"
#include "upload/upload_journal.h"
#include "upload/upload_scan.h"
#include "upload/upload_session_store.h"

namespace pelmar::core {
namespace {

// The scan walks whole folder trees: it runs on a worker of its own.
Result<std::vector<UploadEntry>> scan_upload_roots(const std::vector<std::string>& paths) {
  Task<std::vector<UploadEntry>> scan(
      "scan upload folder", [paths]() -> Result<std::vector<UploadEntry>> {
        try {
          return collect_upload_roots(paths);
        } catch (const std::exception& e) {
          // Caught inside the worker, so a thrown file-system or allocation error reaches the
          // caller as an ordinary scan failure.
          return CoreError::other(std::string("scan upload folder: ") + e.what());
        }
      });
  return scan.join();
}

// The state goes first: a journal left alone is never looked at, because sessions are found by
// their ".json" file, while a state left without its journal would have lost progress. Failures
// are dropped, as the upload's outcome is already settled.
void remove_session_files(const std::filesystem::path& state_path) {
  std::error_code ignored;
  std::filesystem::remove(state_path, ignored);
  static_cast<void>(remove_upload_journal(state_path));
}

// Leaves the session on disk as the outcome calls for; answers the outcome the task
// reports.
Result<UploadLink> clean_up_session(ApiClient& client, UploadSession& session,
                                    Result<UploadLink> outcome) {
  if (outcome) {
    remove_session_files(session.state_path);
    return outcome;
  }
  const CoreError& error = outcome.error();
  if (error.is(CoreError::Kind::Cancelled)) {
    // A cancelled upload must stay resumable; when it cannot be saved, say so.
    Status persisted =
        persist_upload_resume_state(session.state_path, session.state, client.clock());
    if (!persisted) return std::move(persisted).error();
    return outcome;
  }
  if (keeps_upload_session(session.state.finalize_attempted, error)) {
    // A failed save is dropped so that the upload's own error is reported. The journal is removed
    // only after a successful write, so its lines are still there in that case.
    static_cast<void>(
        persist_upload_resume_state(session.state_path, session.state, client.clock()));
    return outcome;
  }
  // Aborting comes before the removal: if the process stops in between, the ids are still on disk.
  abort_unfinished_uploads(client, session.state);
  remove_session_files(session.state_path);
  return outcome;
}

Result<UploadLink> upload_entries(ApiClient& client, const UploadJob& job,
                                  const std::vector<UploadEntry>& entries,
                                  const std::shared_ptr<ProgressTracker>& tracker,
                                  const CancelFlag& cancel) {
  // Up to the opened session an early return leaves nothing to clean up. After it, failures are
  // kept in `outcome` so that the cleanup and the unlock still run.
  if (cancel.is_cancelled()) return CoreError::cancelled();
  const FinalizeBody body = PELMAR_TRY(build_finalize_request(job));
  UploadSession session = PELMAR_TRY(open_upload_session(client, entries, body.bytes));
  Result<UploadLink> outcome = drive_upload(entries, session.state_path, client, body, tracker,
                                            cancel, session.state, /*finalize_transfer=*/true);
  outcome = clean_up_session(client, session, std::move(outcome));
  // Released before the terminal event, so a run started on that event can lock the
  // same files at once.
  release_upload_lock(session);
  return outcome;
}

}  // namespace

void abort_unfinished_uploads(ApiClient& client, const UploadResumeState& state) {
  if (!state.transfer_id || !state.sender_token) return;
  // The transfer's own path serves whatever route the session used.
  const UploadTarget target{UploadTarget::Web{*state.transfer_id, *state.sender_token}};
  for (const UploadResumeFile& file : state.files) {
    // Of three files, one with id and checksum, one with only an id and one with neither, just the
    // second is aborted.
    if (!file.upload_id || file.completed_crc32) continue;
    static_cast<void>(abort_upload(client, target, *file.upload_id));
  }
}

void run_upload(const std::shared_ptr<ApiClient>& client, const UploadJob& job,
                std::string_view task_id, const ProgressSink& sink, const CancelFlagPtr& cancel) {
  Result<std::vector<UploadEntry>> entries = scan_upload_roots(job.paths);
  if (!entries) {
    // Without entries there are no totals, so this tracker starts with zero bytes and zero files,
    // and "preparing" is not published.
    ProgressTracker::create_under(client->shared_limits(), sink, std::string(task_id), "upload", 0,
                                  0)
        ->publish("error", true, {.error = describe_error(entries.error())});
    return;
  }
  std::uint64_t total_bytes = 0;
  for (const UploadEntry& entry : *entries) total_bytes += entry.size;
  const std::shared_ptr<ProgressTracker> tracker =
      ProgressTracker::create_under(client->shared_limits(), sink, std::string(task_id), "upload",
                                    total_bytes, static_cast<std::uint32_t>(entries->size()));
  tracker->publish("preparing", true);

  Result<UploadLink> outcome = upload_entries(*client, job, *entries, tracker, *cancel);
  if (outcome) {
    tracker->publish("done", true, {.link = outcome->link, .slug = outcome->slug});
  } else if (outcome.error().is(CoreError::Kind::Cancelled)) {
    tracker->publish("cancelled", true);
  } else {
    tracker->publish("error", true, {.error = describe_error(outcome.error())});
  }
}

}  // namespace pelmar::core
