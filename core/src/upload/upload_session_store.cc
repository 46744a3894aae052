/*
 * Finds, creates and saves the stored sessions that let an interrupted upload continue.
 * open_upload_session identifies the entries, takes a lock named after the server and those
 * identities, and only then looks at state files, so runs on the same selection do not share a
 * state. A stored state must be consistent in itself, list the same files in the same order, and
 * either carry the digest of the same finalize body or be provably not finalized yet.
 * persist_upload_resume_state discards the journal, so the state given to it must already contain
 * the journal's changes.
 */
#include "upload/upload_session_store.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <utility>

#include "api/api_client.h"
#include "api/session.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/sha256.h"
#include "base/task.h"
#include "base/uuid.h"
#include "base/whole_file.h"
#include "upload/finalize_body.h"
#include "upload/upload_journal.h"

namespace pelmar::core {
namespace {

namespace fs = std::filesystem;

// Includes its terminating zero byte, which separates the label from the identity.
constexpr std::string_view kLockDigestLabel{"pelmar-upload-resume-lock-v1", 29};

constexpr LockFileTexts kLockTexts{
    .open_failed = "open upload resume lock: ",
    .protect_failed = "secure upload resume lock permissions: ",
    .held_elsewhere = "these files are already being uploaded by another pelmar process",
    .lock_failed = "lock upload resume state: ",
};

// Reported when stored sessions fit the files but none has the same finalize body and each may
// already have been finalized.
constexpr std::string_view kOptionsChanged =
    "upload options differ from a transfer whose finalization may already have succeeded; "
    "retry with the exact original title, message, password, sender, recipients, and expiry, "
    "or start a new transfer";

// A state with its journal already replayed, and the file it came from, so that a later persist
// overwrites that same file.
struct SessionCandidate {
  fs::path path;
  UploadResumeState state;
};

// A SHA-256 digest is 32 bytes, hence 64 digits. Uppercase digits are refused.
bool is_lower_hex_digest(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Files are compared by position, so a stored a, b does not match a wanted b, a; journal lines
// also name files by position. Two absent modification times are equal, an absent and a present
// one are not. The finalize options play no part here.
bool matches_selection(const UploadResumeState& state, std::string_view server_url,
                       const std::vector<UploadFileIdentity>& identities) {
  if (state.server_url != server_url || state.files.size() != identities.size()) return false;
  for (std::size_t i = 0; i < identities.size(); ++i) {
    const UploadResumeFile& stored = state.files[i];
    const UploadFileIdentity& wanted = identities[i];
    if (stored.size != wanted.size || stored.canonical_path != wanted.canonical_path ||
        stored.name != wanted.name || stored.modified_unix_nanos != wanted.modified_unix_nanos) {
      return false;
    }
  }
  return true;
}

// Version 2 states record the attempt; a version-1 state may have been finalized only
// once its transfer existed and every file was complete.
bool cannot_have_been_finalized(const UploadResumeState& state) {
  if (state.version == 2) return !state.finalize_attempted;
  if (state.version == 1) {
    // With a transfer and two files, one of them lacking its checksum, this is true; once both
    // have checksums it is false.
    return !state.transfer_id ||
           std::any_of(state.files.begin(), state.files.end(),
                       [](const UploadResumeFile& file) { return !file.completed_crc32; });
  }
  return false;
}

Result<fs::path> prepare_sessions_dir(const fs::path& config_dir) {
  const fs::path dir = config_dir / kUploadSessionsDir;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return error_from_io(ec.value());
  // Set on each call, because create_directories leaves an existing folder's mode alone and a new
  // one's to the umask. The states inside hold sender tokens, so only the owner gets access.
  if (::chmod(dir.c_str(), 0700) != 0) return error_from_io(errno);
  return dir;
}

// The usable stored states of this selection, their journals replayed, newest first
// (equal times in directory order). Anything else in the folder is left alone.
Result<std::vector<SessionCandidate>> find_candidates(
    const fs::path& dir, std::string_view server_url,
    const std::vector<UploadFileIdentity>& identities) {
  std::vector<SessionCandidate> candidates;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // A failure to open or advance the iterator also ends the loop; `ec` tells it from the normal
  // end and makes the whole search fail afterwards.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& path = it->path();
    // Lock files, journals and temporary files have other extensions; ".json" has none.
    if (path.extension() != ".json") continue;
    const std::optional<std::string> bytes = read_whole_file(path);
    if (!bytes) continue;
    Result<UploadResumeState> state = parse_upload_resume_state(*bytes);
    // These checks come before the replay, so a damaged journal that belongs to other files cannot
    // block this selection.
    if (!state || !is_usable_resume_state(*state) ||
        !matches_selection(*state, server_url, identities)) {
      continue;
    }
    // A broken journal beside a matching state must not be mistaken for no session.
    PELMAR_CHECK(replay_upload_journal(path, *state));
    candidates.push_back(SessionCandidate{path, std::move(state).value()});
  }
  if (ec) return error_from_io(ec.value());
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const SessionCandidate& a, const SessionCandidate& b) {
                     // This is the time of the last persist, since journal lines carry none. Times
                     // 5, 9, 9 come out as 9, 9, 5.
                     return a.state.updated_unix_millis > b.state.updated_unix_millis;
                   });
  return candidates;
}

// Leaves `finalize_body_sha256` unset, because the digest depends on the creation id made here.
// The caller must fill it in before saving: a version 2 state without it is not usable.
UploadResumeState new_resume_state(std::string server_url,
                                   const std::vector<UploadFileIdentity>& identities) {
  UploadResumeState state;
  state.server_url = std::move(server_url);
  state.creation_request_id = new_uuid_v4();
  for (const UploadFileIdentity& identity : identities) {
    state.files.push_back(UploadResumeFile{
        .canonical_path = identity.canonical_path,
        .name = identity.name,
        .size = identity.size,
        .modified_unix_nanos = identity.modified_unix_nanos,
        .file_id = new_uuid_v4(),
        .plan_request_id = new_uuid_v4(),
    });
  }
  return state;
}

// Steps after the lock is taken; the caller releases it when this fails.
Result<UploadSession> resume_or_create(const ApiClient& client, const fs::path& dir,
                                       std::string server_url,
                                       const std::vector<UploadFileIdentity>& identities,
                                       std::string_view finalize_body) {
  std::vector<SessionCandidate> candidates =
      PELMAR_TRY(find_candidates(dir, server_url, identities));
  // First pass: the same body, so the session continues as it is, even after a finalize attempt.
  // The digest is worked out anew for each candidate because it includes that candidate's creation
  // id. Version 1 states have no digest and cannot match here. Nothing is saved, so the journal
  // stays in place.
  for (SessionCandidate& candidate : candidates) {
    const Result<std::string> digest =
        finalize_body_sha256(finalize_body, candidate.state.creation_request_id);
    if (digest && candidate.state.finalize_body_sha256 == *digest) {
      return UploadSession{std::move(candidate.path), std::move(candidate.state), std::nullopt};
    }
  }
  // Second pass: the options changed, but no finalize can have happened, so the newest such
  // session takes over the new body and keeps its uploaded files. With 3 of 5 files complete and
  // an edited message, those 3 checksums survive.
  for (SessionCandidate& candidate : candidates) {
    if (!cannot_have_been_finalized(candidate.state)) continue;
    UploadResumeState& state = candidate.state;
    state.version = kUploadResumeStateVersion;
    state.had_password.reset();
    state.finalize_body_sha256 =
        PELMAR_TRY(finalize_body_sha256(finalize_body, state.creation_request_id));
    state.finalize_attempted = false;
    // Saved before the session is handed out, so the digest on disk belongs to the body that will
    // be sent.
    PELMAR_CHECK(persist_upload_resume_state(candidate.path, state, client.clock()));
    return UploadSession{std::move(candidate.path), std::move(state), std::nullopt};
  }
  // Starting afresh here could deliver the same files twice, so the caller gets an error instead.
  if (!candidates.empty()) return CoreError::other(std::string(kOptionsChanged));

  UploadResumeState state = new_resume_state(std::move(server_url), identities);
  state.finalize_body_sha256 =
      PELMAR_TRY(finalize_body_sha256(finalize_body, state.creation_request_id));
  // The name is random and has no tie to the lock's name; a later run finds the state by its
  // contents.
  fs::path path = dir / (new_uuid_v4() + ".json");
  // The state must exist before progress is journaled, because a journal is read only beside its
  // state file.
  PELMAR_CHECK(persist_upload_resume_state(path, state, client.clock()));
  return UploadSession{std::move(path), std::move(state), std::nullopt};
}

}  // namespace

void release_upload_lock(UploadSession& session) { session.lock.reset(); }

// These bytes feed the lock's digest: a change in key order, spacing or the handling of null gives
// the same selection another lock name, and programs that differ in it would no longer exclude
// each other. The file order counts too.
std::string upload_lock_identity_json(std::string_view server_url,
                                      const std::vector<UploadFileIdentity>& files) {
  OrderedJson list = OrderedJson::array();
  for (const UploadFileIdentity& file : files) {
    OrderedJson entry = OrderedJson::object();
    entry["canonicalPath"] = file.canonical_path;
    entry["name"] = file.name;
    entry["size"] = file.size;
    entry["modifiedUnixNanos"] =
        file.modified_unix_nanos ? OrderedJson(*file.modified_unix_nanos) : OrderedJson(nullptr);
    list.push_back(std::move(entry));
  }
  return write_json(OrderedJson::array({OrderedJson(server_url), std::move(list)}),
                    JsonStyle::Compact);
}

// The finalize options are not part of the name, so two runs on the same files with different
// messages contend for one lock. A changed size or modification time leads to a different lock.
std::string upload_lock_file_name(std::string_view server_url,
                                  const std::vector<UploadFileIdentity>& files) {
  Sha256 hasher;
  hasher.update(kLockDigestLabel);
  hasher.update(upload_lock_identity_json(server_url, files));
  return "." + hasher.hex_digest() + ".lock";
}

std::uint64_t upload_state_timestamp_millis(const Clock& clock) {
  const auto since_epoch =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.wall_now().time_since_epoch());
  // A clock set before 1970 gives 0. Cast directly, -1 would become 18446744073709551615 and sort
  // as the newest state.
  return since_epoch.count() < 0 ? 0 : static_cast<std::uint64_t>(since_epoch.count());
}

Status persist_upload_resume_state(const fs::path& state_path, UploadResumeState& state,
                                   const Clock& clock) {
  state.updated_unix_millis = upload_state_timestamp_millis(clock);
  // The write comes before the journal's removal; the other way round, a failed write would lose
  // the progress held only in the journal. A failed removal is returned as an error although the
  // new state is already in place.
  PELMAR_CHECK(write_file_atomically(state_path, write_upload_resume_state(state),
                                     "persist upload resume state"));
  return remove_upload_journal(state_path);
}

bool is_usable_resume_state(const UploadResumeState& state) {
  if (state.version == 2) {
    if (!state.finalize_body_sha256 || !is_lower_hex_digest(*state.finalize_body_sha256)) {
      return false;
    }
  } else if (state.version == 1) {
    // Version 1 had neither a digest nor an attempt flag and did carry `hadPassword`; a mixture of
    // both formats is refused.
    if (state.finalize_body_sha256 || state.finalize_attempted || !state.had_password) {
      return false;
    }
  } else {
    return false;
  }
  if (!is_canonical_uuid(state.creation_request_id) || state.files.empty()) return false;
  for (const UploadResumeFile& file : state.files) {
    if (!is_canonical_uuid(file.file_id) || !is_canonical_uuid(file.plan_request_id) ||
        file.canonical_path.empty() || file.name.empty()) {
      return false;
    }
  }
  if (state.route != kUploadRouteWeb && state.route != kUploadRouteDesktop) return false;

  const auto filled = [](const std::optional<std::string>& text) { return text && !text->empty(); };
  const bool has_transfer =
      filled(state.transfer_id) && filled(state.sender_token) && filled(state.slug);
  const bool no_transfer = !state.transfer_id && !state.sender_token && !state.slug;
  // The transfer's id, token and slug come all together or not at all. An id with an empty slug
  // satisfies neither condition and is refused.
  if (!has_transfer && !no_transfer) return false;
  if (no_transfer) {
    const bool file_progress = std::any_of(
        state.files.begin(), state.files.end(),
        [](const UploadResumeFile& file) { return file.upload_id || file.completed_crc32; });
    // Upload ids, checksums and a finalize attempt presuppose a transfer.
    if (state.finalize_attempted || file_progress) return false;
  }
  if (state.finalize_attempted) {
    // An attempt is believable only when every file has its checksum.
    return std::all_of(state.files.begin(), state.files.end(),
                       [](const UploadResumeFile& file) { return file.completed_crc32; });
  }
  return true;
}

Result<UploadSession> open_upload_session(ApiClient& client,
                                          const std::vector<UploadEntry>& entries,
                                          std::string_view finalize_body) {
  std::string url = server_url(client);
  std::vector<UploadFileIdentity> identities;
  identities.reserve(entries.size());
  for (const UploadEntry& entry : entries) {
    // Identities come first because the lock's name is derived from them. One source that cannot
    // be identified fails the call before the sessions folder is touched.
    identities.push_back(PELMAR_TRY(identify_upload_source(entry)));
  }
  const fs::path dir = PELMAR_TRY(prepare_sessions_dir(client.storage().config_dir));
  const fs::path lock_path = dir / upload_lock_file_name(url, identities);
  LockFile lock = PELMAR_TRY(
      run_guarded("upload resume lock", [&] { return open_lock_file(lock_path, kLockTexts); }));
  // On an error return the lock goes out of scope here, unlocked and closed.
  UploadSession session =
      PELMAR_TRY(resume_or_create(client, dir, std::move(url), identities, finalize_body));
  // resume_or_create leaves the lock empty; from here the session owns it until
  // release_upload_lock or its own end.
  session.lock = std::move(lock);
  return session;
}

}  // namespace pelmar::core
