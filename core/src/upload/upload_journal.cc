/*
 * Keeps an append-only journal next to the session's state file, one line for each change to a
 * file's record. Writing updates the shared state and appends the line under the session's lock,
 * and yields a ticket; awaiting that ticket makes the line durable, so a caller can do other work
 * in between. On resume, replay applies the complete lines in order over the loaded state and cuts
 * off an unfinished last one.
 */
#include "upload/upload_journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/fs.h"
#include "base/task.h"
#include "base/unique_fd.h"
#include "base/whole_file.h"

namespace pelmar::core {
namespace {

namespace fs = std::filesystem;

CoreError bad_index() { return CoreError::other("invalid upload resume journal index"); }

// The whole journal, or nullopt when there is none. A symbolic link is refused: the
// replay may cut the file afterwards and must not cut whatever a link points to.
Result<std::optional<std::string>> read_journal(const fs::path& journal) {
  UniqueFd fd{::open(journal.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
  if (!fd.valid()) {
    // Only a missing file means no journal. Other failures, a refused link among them, are
    // reported so that recorded progress is not silently ignored.
    if (errno == ENOENT) return std::optional<std::string>();
    return error_from_io(errno);
  }
  return std::optional<std::string>(PELMAR_TRY(read_fd_to_end(fd.get())));
}

// Everything but the two fields a journal line may change.
bool same_file(const UploadResumeFile& a, const UploadResumeFile& b) {
  // Leaves out upload_id and completed_crc32, which a file step fills in as it goes.
  return a.size == b.size && a.canonical_path == b.canonical_path && a.name == b.name &&
         a.modified_unix_nanos == b.modified_unix_nanos && a.file_id == b.file_id &&
         a.plan_request_id == b.plan_request_id;
}

bool is_route(std::string_view route) {
  return route == kUploadRouteWeb || route == kUploadRouteDesktop;
}

// All checks come before the assignment, so a refused line changes nothing. The record is replaced
// whole, so the last line for an index wins.
Status apply_line(std::string_view line, UploadResumeState& state) {
  Result<UploadJournalRecord> record = read_record<UploadJournalRecord>(line);
  if (!record) return CoreError::other("invalid upload resume journal: " + record.error().text());
  if (record->index >= state.files.size()) return bad_index();
  UploadResumeFile& target = state.files[record->index];
  if (!same_file(record->file, target) || !is_route(record->route)) {
    return CoreError::other("upload resume journal identity mismatch");
  }
  target = std::move(record->file);
  // The route only moves towards web; a line that says desktop never takes the session back.
  if (record->route == kUploadRouteWeb) state.route = kUploadRouteWeb;
  return ok_status();
}

Status cut_journal(const fs::path& journal, std::size_t length) {
  UniqueFd fd{::open(journal.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC)};
  if (!fd.valid()) return error_from_io(errno);
  if (::ftruncate(fd.get(), static_cast<off_t>(length)) != 0) return error_from_io(errno);
  return ok_status();
}

}  // namespace

// For example `a.json` gives `a.journal` in the same directory.
fs::path upload_journal_path(const fs::path& state_path) {
  return fs::path(state_path).replace_extension("journal");
}

Result<WrittenJournalLine> write_upload_journal(const fs::path& state_path,
                                                SharedUploadState& session, std::size_t index,
                                                const UploadResumeState& file_copy) {
  fs::path journal = upload_journal_path(state_path);
  // State change, append and ticket share one hold of the lock, so lines stand in the journal in
  // the order the changes were made.
  const std::uint64_t ticket = PELMAR_TRY(session.with_state([&](UploadResumeState& state)
                                                                -> Result<std::uint64_t> {
    if (index >= state.files.size() || file_copy.files.empty()) return bad_index();
    state.files[index] = file_copy.files.front();
    // A step that copied its view before another moved the session still says desktop; a plain
    // assignment would undo that move.
    if (file_copy.route == kUploadRouteWeb) state.route = kUploadRouteWeb;
    const UploadJournalRecord record{index, state.files[index], state.route};
    // JSON escapes line feeds inside strings, so the one added here is the only one and marks the
    // line as complete.
    const std::string line = write_record(record, JsonStyle::Compact) + "\n";
    UniqueFd written = PELMAR_TRY(run_guarded("upload journal", [&] {
      return append_journal_line(journal, line);
    }));
    // The descriptor is handed over with the ticket, so it stays open for a sync made after this
    // call returns.
    return session.journal_syncs().wrote(std::make_shared<const UniqueFd>(std::move(written)));
  }));
  // Holds a plain pointer to the session, which must outlive the line.
  return WrittenJournalLine{&session, std::move(journal), ticket};
}

Status await_upload_journal(const WrittenJournalLine& line) {
  return line.session->journal_syncs().wait_synced(
      line.ticket, [&](const UniqueFd& newest) { return sync_journal(newest, line.journal); });
}

// For changes that must be durable before the caller goes on, such as a route move or a
// completion.
Status append_upload_journal(const fs::path& state_path, SharedUploadState& session,
                             std::size_t index, const UploadResumeState& file_copy) {
  return await_upload_journal(
      PELMAR_TRY(write_upload_journal(state_path, session, index, file_copy)));
}

Status replay_upload_journal(const fs::path& state_path, UploadResumeState& state) {
  const fs::path journal = upload_journal_path(state_path);
  const std::optional<std::string> bytes = PELMAR_TRY(read_journal(journal));
  if (!bytes) return ok_status();
  const std::size_t last_feed = bytes->rfind('\n');
  // With the bytes `A\nBC`, the last feed is at 1, so 2 bytes are complete: `A` is applied and
  // `BC` is cut. Without a feed nothing is applied and the file is cut to zero.
  const std::size_t complete = last_feed == std::string::npos ? 0 : last_feed + 1;
  std::string_view lines = std::string_view(*bytes).substr(0, complete);
  while (!lines.empty()) {
    // Always found, because `lines` ends just after a feed.
    const std::size_t feed = lines.find('\n');
    const std::string_view line = lines.substr(0, feed);
    lines.remove_prefix(feed + 1);
    if (!line.empty()) PELMAR_CHECK(apply_line(line, state));
  }
  // Left in place, the fragment would join the next appended line and make the following replay
  // fail. The cut comes after the loop, so a journal with a refused line is left as it was.
  if (complete < bytes->size()) return cut_journal(journal, complete);
  return ok_status();
}

Status remove_upload_journal(const fs::path& state_path) {
  // A journal that is already gone counts as removed, so the call can be repeated.
  if (::unlink(upload_journal_path(state_path).c_str()) != 0 && errno != ENOENT) {
    return error_from_io(errno);
  }
  return ok_status();
}

}  // namespace pelmar::core
