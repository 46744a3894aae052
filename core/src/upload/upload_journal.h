#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <utility>

#include "base/result.h"
#include "upload/journal_sync_group.h"
#include "upload/upload_session_records.h"

namespace pelmar::core {

// The journal beside a session's state file: one compact UploadJournalRecord per line,
// each synced before the append returns. A persist of the state folds every line into
// the state file and removes the journal.

// The state path with the extension "journal" in place of "json".
std::filesystem::path upload_journal_path(const std::filesystem::path& state_path);

// The one session state that the file steps of a run share. Its lock is held while a
// journal line is written, so lines are appended in the order of the changes and never
// interleave; the sync that makes a line durable runs after the lock is released and
// is shared by the appends that come together (JournalSyncGroup).
class SharedUploadState {
 public:
  explicit SharedUploadState(UploadResumeState state) : state_(std::move(state)) {}
  SharedUploadState(const SharedUploadState&) = delete;
  SharedUploadState& operator=(const SharedUploadState&) = delete;

  // Runs `fn` with the state under the lock.
  template <class F>
  decltype(auto) with_state(F&& fn) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(fn)(state_);
  }

  JournalSyncGroup& journal_syncs() { return journal_syncs_; }

 private:
  std::mutex mutex_;
  UploadResumeState state_;
  JournalSyncGroup journal_syncs_;
};

// Records one file's change. `file_copy` is that file's working copy of the session:
// its only file record is the file's current record, and its route is the route the
// file's upload ended up using. Under the session's lock: the record at `index` is
// replaced, a "web" route moves the whole session to "web" ("desktop" never replaces
// "web"), and the line {index, file, route} is appended. Returns once the line and the
// journal's directory entry are synced. The in-memory change stays when the write or
// the sync fails; the next persist writes it. Failures: Io with the system's text;
// Other "upload journal task panicked: {}"; Other "invalid upload resume journal
// index" for an index or a file copy that names no record.
Status append_upload_journal(const std::filesystem::path& state_path, SharedUploadState& session,
                             std::size_t index, const UploadResumeState& file_copy);

// append_upload_journal in two halves, for a caller with other work to do while the
// line is synced: write_upload_journal records the change and writes its line (its
// failures), await_upload_journal returns once that line is durable (the sync's).
struct WrittenJournalLine {
  SharedUploadState* session;
  std::filesystem::path journal;
  std::uint64_t ticket;
};
Result<WrittenJournalLine> write_upload_journal(const std::filesystem::path& state_path,
                                                SharedUploadState& session, std::size_t index,
                                                const UploadResumeState& file_copy);
Status await_upload_journal(const WrittenJournalLine& line);

// Applies the journal's lines to `state` in order; a missing journal applies nothing.
// Bytes after the last line feed are a torn append and are ignored, then cut off the
// file once every line was applied. The first bad line ends the replay (the lines
// before it stay applied in memory, the file is left as it is): Other "invalid upload
// resume journal: {reader's message}", "invalid upload resume journal index", or
// "upload resume journal identity mismatch" (a line whose file is not the same file,
// or whose route is neither "web" nor "desktop"). Read and cut failures are Io.
Status replay_upload_journal(const std::filesystem::path& state_path, UploadResumeState& state);

// Removes the journal; a missing one is success, other failures Io.
Status remove_upload_journal(const std::filesystem::path& state_path);

}  // namespace pelmar::core
