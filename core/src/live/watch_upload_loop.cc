/*
 * Polls a folder and uploads its settled files into one live transfer. Each round scans on a
 * worker task, compares the stamps with those of the round before and sends the files that are due
 * in slices. A slice is attempted again after retryable errors, and a state file on disk carries
 * its request and file ids from one attempt to the next. The slices of a transfer share that one
 * state path, so a slice must be through and its state removed before the next begins. What was
 * observed and sent is remembered only within one call of the loop.
 */
#include "live/watch_upload_loop.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <map>
#include <system_error>
#include <utility>

#include "api/session.h"
#include "base/task.h"
#include "base/text.h"
#include "base/uuid.h"
#include "base/whole_file.h"
#include "live/session_checks.h"
#include "progress/progress_tracker.h"
#include "upload/finalize_body.h"
#include "upload/upload_driver.h"
#include "upload/upload_journal.h"
#include "upload/upload_scan.h"
#include "upload/upload_session_store.h"
#include "upload/upload_source.h"

namespace pelmar::core {
namespace {

namespace fs = std::filesystem;

constexpr Duration kScanPause = std::chrono::seconds(2);
constexpr Duration kRetryPause = std::chrono::seconds(3);
constexpr std::size_t kSliceFiles = 16;

using StampMap = std::map<std::string, WatchFileStamp>;

// Without a value here, two stamps of equal size compare equal, so only a change of size then
// marks the file as changed.
std::optional<std::int64_t> modified_nanos(const struct stat& status) {
  constexpr std::int64_t kNanos = 1'000'000'000;
  const std::int64_t seconds = status.st_mtim.tv_sec;
  // The division gives 9223372036, so seconds from -9223372035 to 9223372035 pass. The one second
  // held back at each end leaves room to add tv_nsec without overflowing.
  if (seconds > std::numeric_limits<std::int64_t>::max() / kNanos - 1 ||
      seconds < std::numeric_limits<std::int64_t>::min() / kNanos + 1) {
    return std::nullopt;
  }
  return seconds * kNanos + status.st_mtim.tv_nsec;
}

// Checks where the file really lies, then names it by its resolved path relative to the folder.
Result<WatchScanEntry> watch_entry(const fs::path& folder, UploadEntry entry) {
  std::error_code error;
  const fs::path canonical = fs::canonical(entry.path, error);
  if (error) return error_from_io(error.value());
  // Compares whole path components, not characters: with the folder /a/b, the file /a/bc/x stops
  // matching at "bc" and is refused. The folder must itself be canonical, or files inside it would
  // fail here too.
  const auto [folder_end, rest] =
      std::mismatch(folder.begin(), folder.end(), canonical.begin(), canonical.end());
  if (folder_end != folder.end()) return CoreError::other("Watch path escaped the selected folder.");
  std::string name;
  // The components left over form the name: /w/sub/a.txt under /w becomes "sub/a.txt".
  for (auto part = rest; part != canonical.end(); ++part) {
    if (!name.empty()) name += '/';
    name += utf8_lossy(part->native());
  }
  struct stat status {};
  // Reads the path as scanned, not the resolved one, so a symbolic link in the last component
  // shows up as a link and fails the check for a regular file.
  if (::lstat(entry.path.c_str(), &status) != 0) return error_from_io(errno);
  if (!S_ISREG(status.st_mode)) return CoreError::other("Watch files must be regular files.");
  entry.name = std::move(name);
  return WatchScanEntry{
      .entry = std::move(entry),
      .stamp = {static_cast<std::uint64_t>(status.st_size), modified_nanos(status)}};
}

// The slice's upload state: the one a failed attempt left (it must be of this transfer
// and these very files), or a new one.
Result<UploadResumeState> slice_state(ApiClient& client, const fs::path& state_path,
                                      const WatchSession& session,
                                      const std::vector<UploadFileIdentity>& identities) {
  const std::optional<std::string> stored = read_whole_file(state_path);
  if (!stored) {
    // These ids are drawn once. The caller saves the state before it uploads, so a later attempt
    // finds the same ids instead of drawing new ones.
    UploadResumeState state{.server_url = server_url(client),
                            .creation_request_id = new_uuid_v4(),
                            .transfer_id = session.transfer_id,
                            .sender_token = session.sender_token,
                            .slug = session.slug,
                            .route = std::string(kUploadRouteWeb),
                            .updated_unix_millis = upload_state_timestamp_millis(client.clock()),
                            .files = {}};
    for (const UploadFileIdentity& identity : identities) {
      state.files.push_back(UploadResumeFile{.canonical_path = identity.canonical_path,
                                             .name = identity.name,
                                             .size = identity.size,
                                             .modified_unix_nanos = identity.modified_unix_nanos,
                                             .file_id = new_uuid_v4(),
                                             .plan_request_id = new_uuid_v4()});
    }
    return state;
  }
  UploadResumeState state = PELMAR_TRY(parse_upload_resume_state(*stored));
  PELMAR_CHECK(replay_upload_journal(state_path, state));
  // The four-iterator form also compares the lengths, and it pairs the files by position: the same
  // files in another order do not match.
  const bool same_files = std::equal(
      state.files.begin(), state.files.end(), identities.begin(), identities.end(),
      [](const UploadResumeFile& file, const UploadFileIdentity& identity) {
        return file.size == identity.size && file.canonical_path == identity.canonical_path &&
               file.name == identity.name &&
               file.modified_unix_nanos == identity.modified_unix_nanos;
      });
  if (state.transfer_id != session.transfer_id || !same_files) {
    // This error is not one that retries_slice accepts, so it ends the loop instead of causing
    // another attempt.
    return CoreError::other("Watch upload source changed during a retry.");
  }
  return state;
}

// One attempt at one slice, as an upload session of the watch session's transfer.
Status send_slice_once(const WatchLoopContext& context, const std::vector<UploadEntry>& slice) {
  ApiClient& client = context.client;
  // A snapshot for this attempt. A token that the heartbeat stores later is picked up by the next
  // attempt.
  const WatchSession session = context.session.copy();
  const fs::path state_path = watch_upload_state_path(client, session.transfer_id);
  std::error_code error;
  fs::create_directories(state_path.parent_path(), error);
  if (error) return error_from_io(error.value());
  std::vector<UploadFileIdentity> identities;
  for (const UploadEntry& entry : slice) {
    identities.push_back(PELMAR_TRY(identify_upload_source(entry)));
  }
  // The driver takes a finalize body, so one is built from an empty job; finalize_transfer is
  // false below, and the transfer stays open for later slices.
  const FinalizeBody body = PELMAR_TRY(build_finalize_request(UploadJob{}));
  UploadResumeState state = PELMAR_TRY(slice_state(client, state_path, session, identities));
  // A state left by an earlier attempt may hold a token that has been rotated since, so the
  // session's current one replaces it before the state is saved.
  state.sender_token = session.sender_token;
  PELMAR_CHECK(persist_upload_resume_state(state_path, state, client.clock()));

  std::uint64_t total = 0;
  for (const UploadEntry& entry : slice) total += entry.size;
  // Each attempt has a tracker of its own, so its counters start again from zero.
  const std::shared_ptr<ProgressTracker> tracker =
      ProgressTracker::create_under(client.shared_limits(), context.sink,
                                    std::string(context.task_id), "upload", total,
                                    static_cast<std::uint32_t>(slice.size()));
  PELMAR_CHECK(drive_upload(slice, state_path, client, body, tracker, context.cancel, state,
                            /*finalize_transfer=*/false));
  // remove() returns false both for a missing file and for a failure; only the error code tells
  // them apart, and a missing file is fine. This is reached only after a successful upload. A
  // state left behind would make the next slice, with other files, fail the comparison in
  // slice_state.
  if (!fs::remove(state_path, error) && error) return error_from_io(error.value());
  return remove_upload_journal(state_path);
}

bool retries_slice(const CoreError& error) {
  if (error.is(CoreError::Kind::Network)) return true;
  if (!error.is(CoreError::Kind::Api)) return false;
  // A 401 is worth another attempt because send_slice_once copies the session again and so uses a
  // token rotated in the meantime.
  return error.status() == 401 || error.status() == 429 || error.status() >= 500;
}

// Sends the slice until it succeeds (true), the loop is to end quietly (false: a
// cancel), or it fails for good.
Result<bool> send_slice(const WatchLoopContext& context, const std::vector<UploadEntry>& slice) {
  // The number of attempts has no limit: a slice that keeps failing with retryable errors holds up
  // the later slices and scans until it succeeds or is cancelled.
  for (;;) {
    if (context.cancel.is_cancelled()) return false;
    const Status sent = send_slice_once(context, slice);
    if (sent) return true;
    const CoreError& error = sent.error();
    if (error.is(CoreError::Kind::Cancelled)) return false;
    if (!retries_slice(error)) return error;
    if (!wait_flag_or_deadline(context.client.clock(), kRetryPause, context.cancel)) return false;
  }
}

Result<std::vector<WatchScanEntry>> scan_on_worker(const fs::path& folder) {
  // The task gets its own copy of the path. The caller waits in join(), so a cancel during a scan
  // is noticed only after the scan has ended.
  Task<std::vector<WatchScanEntry>> scan("scan watch folder",
                                         [folder] { return scan_watch_folder(folder); });
  return scan.join();
}

}  // namespace

fs::path watch_upload_state_path(const ApiClient& client, std::string_view transfer_id) {
  return client.storage().config_dir / kWatchUploadsDir / (std::string(transfer_id) + ".json");
}

Result<std::vector<WatchScanEntry>> scan_watch_folder(const fs::path& folder) {
  Result<std::vector<UploadEntry>> entries = collect_upload_roots({utf8_lossy(folder.native())});
  if (!entries) {
    const CoreError& error = entries.error();
    // An empty folder is recognized by this exact text, so it must stay the same as the message of
    // collect_upload_roots; otherwise an empty folder would end the loop with an error.
    if (error.is(CoreError::Kind::Other) && error.text() == "no files selected") {
      return std::vector<WatchScanEntry>{};
    }
    return std::move(entries).error();
  }
  std::vector<WatchScanEntry> scanned;
  for (UploadEntry& entry : *entries) {
    scanned.push_back(PELMAR_TRY(watch_entry(folder, std::move(entry))));
  }
  return scanned;
}

Status watch_upload_loop(const WatchLoopContext& context) {
  const std::string folder_text = utf8_lossy(context.folder.native());
  StampMap observed;
  StampMap sent;
  for (;;) {
    if (context.cancel.is_cancelled()) return ok_status();
    if (server_url(context.client) != context.server_url) return CoreError::unauthenticated();
    emit_status(context.sink, context.task_id, "upload", "watching", folder_text, std::nullopt);
    const std::vector<WatchScanEntry> scanned = PELMAR_TRY(scan_on_worker(context.folder));

    // A file is due once two scans in a row saw the same stamp, unless it was sent so.
    std::vector<UploadEntry> pending;
    // Built anew each round, so a file that has disappeared is forgotten and must be seen twice
    // again when it returns.
    StampMap seen;
    for (const WatchScanEntry& file : scanned) {
      const auto before = observed.find(file.entry.name);
      const auto last_sent = sent.find(file.entry.name);
      // A file first seen with 10 bytes is only noted; unchanged in the next scan, it is sent;
      // after that it equals its sent stamp and is skipped. If it grows to 12 bytes, it waits one
      // round and is sent again.
      if (before != observed.end() && before->second == file.stamp &&
          (last_sent == sent.end() || !(last_sent->second == file.stamp))) {
        pending.push_back(file.entry);
      }
      seen.insert_or_assign(file.entry.name, file.stamp);
    }
    // Must come before the sending, which looks up this round's stamps in observed.
    observed = std::move(seen);

    // With 40 pending files the slices hold 16, 16 and 8; min() keeps the last one within the
    // list.
    for (std::size_t start = 0; start < pending.size(); start += kSliceFiles) {
      const std::vector<UploadEntry> slice(
          pending.begin() + static_cast<std::ptrdiff_t>(start),
          pending.begin() + static_cast<std::ptrdiff_t>(std::min(pending.size(), start + kSliceFiles)));
      if (!PELMAR_TRY(send_slice(context, slice))) return ok_status();
      for (const UploadEntry& entry : slice) {
        // Records the stamp of the scan, not one read after the upload, so a file that changed
        // while it was being sent differs from it in the next scan and becomes due again once it
        // settles.
        if (const auto stamp = observed.find(entry.name); stamp != observed.end()) {
          sent.insert_or_assign(entry.name, stamp->second);
        }
      }
    }
    if (!wait_flag_or_deadline(context.client.clock(), kScanPause, context.cancel)) {
      return ok_status();
    }
  }
}

}  // namespace pelmar::core
