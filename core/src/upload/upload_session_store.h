#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/lock_file.h"
#include "base/result.h"
#include "upload/upload_scan.h"
#include "upload/upload_session_records.h"
#include "upload/upload_source.h"

namespace pelmar::core {

class ApiClient;

// Upload sessions live in this folder of the configuration directory (mode 0700): per
// session a state file "{uuid}.json" and its journal, and per selection of files and
// server address a lock file ".{64 hex digits}.lock" that is never removed.
inline constexpr std::string_view kUploadSessionsDir = "upload-sessions";

// An open upload session, owned by the upload run: the state to work on, where it is
// stored, and the exclusive lock on the selection.
struct UploadSession {
  std::filesystem::path state_path;
  UploadResumeState state;
  std::optional<LockFile> lock;
};

// Unlocks and closes the lock file; the file itself stays.
void release_upload_lock(UploadSession& session);

// The compact JSON that names the lock: [server URL, [{canonicalPath, name, size,
// modifiedUnixNanos}, ...]] in the selection's order.
std::string upload_lock_identity_json(std::string_view server_url,
                                      const std::vector<UploadFileIdentity>& files);

// ".{hex}.lock", hex being the SHA-256 of "pelmar-upload-resume-lock-v1", one zero byte
// and the identity JSON. The same files against the same server always map to it.
std::string upload_lock_file_name(std::string_view server_url,
                                  const std::vector<UploadFileIdentity>& files);

// Wall-clock milliseconds since the Unix epoch; 0 before the epoch.
std::uint64_t upload_state_timestamp_millis(const Clock& clock);

// Stamps `state` with the present, writes it whole and atomically to `state_path`, then
// removes the journal (whose lines the state now holds). Failures: Io "persist upload
// resume state: {}", Other "persist upload resume state task panicked: {}", or the
// journal removal's Io error (the state is written by then).
Status persist_upload_resume_state(const std::filesystem::path& state_path,
                                   UploadResumeState& state, const Clock& clock);

// Whether a stored state may be resumed: a known version with its digest rule, UUIDs
// where ids belong, at least one file, a known route, and a transfer identity that is
// complete or entirely absent and consistent with what the files and the finalize mark
// claim.
bool is_usable_resume_state(const UploadResumeState& state);

// The session for this run's selection: the files are pinned down again, the selection
// is locked, and a stored state of the same files and server is resumed (same finalize
// body: unchanged, nothing written; other options: adopted and rewritten only while its
// finalization cannot have been attempted), or a new one is created and persisted. The
// record handed over has one file per entry, in order, and the digest of this body.
// Refusals: the entry checks' errors, Other "these files are already being uploaded by
// another pelmar process", Other "upload options differ from a transfer whose
// finalization may already have succeeded; ...", a journal replay's error, Io for the
// folder, the lock file and the persist. The lock is released on every error return.
Result<UploadSession> open_upload_session(ApiClient& client,
                                          const std::vector<UploadEntry>& entries,
                                          std::string_view finalize_body);

}  // namespace pelmar::core
