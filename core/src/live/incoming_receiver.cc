#include "live/incoming_receiver.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "api/session.h"
#include "base/fs.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "base/whole_file.h"
#include "live/incoming_pass.h"
#include "live/incoming_session.h"
#include "live/session_checks.h"

namespace pelmar::core {
namespace {

namespace fs = std::filesystem;

constexpr Duration kPassPause = std::chrono::seconds(3);
constexpr Duration kReceiverRetryPause = std::chrono::seconds(10);
constexpr std::string_view kUnsafeLock = "Unsafe incoming download lock file.";

bool is_transient(const CoreError& error) {
  return error.is(CoreError::Kind::Network) ||
         (error.is(CoreError::Kind::Api) && (error.status() == 429 || error.status() >= 500));
}

// A checkpoint of 200,000 packages takes a few MiB; anything past this is not one.
constexpr std::size_t kMaxCheckpointBytes = 64 * 1024 * 1024;

CoreError damaged_checkpoint() {
  return CoreError::other("The saved incoming checkpoint is damaged.");
}

// Only a regular file of a sane size is read: a link, a FIFO (the open never waits for
// a writer) or a device is refused like damaged content.
Result<MirrorState> load_checkpoint(const fs::path& path, const MirrorState& fresh) {
  UniqueFd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW)};
  if (!fd.valid()) {
    if (errno == ENOENT) return fresh;
    if (errno == ELOOP) return damaged_checkpoint();
    return error_from_io(errno);
  }
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return error_from_io(errno);
  if (!S_ISREG(status.st_mode)) return damaged_checkpoint();
  const std::optional<std::string> bytes =
      PELMAR_TRY(read_fd_within(fd.get(), kMaxCheckpointBytes));
  if (!bytes) return damaged_checkpoint();
  Result<MirrorState> state = parse_mirror_state(*bytes);
  if (!state) return damaged_checkpoint();
  if (state->origin != fresh.origin || state->user_id != fresh.user_id ||
      state->destination != fresh.destination) {
    return CoreError::other("Incoming checkpoint belongs to another account or folder.");
  }
  return state;
}

// A kill during a checkpoint write leaves its temporary beside the checkpoint, as large
// as the checkpoint, for good. Only a session holding the destination's lock writes this
// checkpoint, so once the lock is held every such temporary is a leftover. Best effort:
// one that stays costs only space.
void remove_checkpoint_temporaries(const fs::path& checkpoint_path) {
  const std::string checkpoint_name = checkpoint_path.filename().native();
  std::error_code error;
  for (fs::directory_iterator it(checkpoint_path.parent_path(), error), end; !error && it != end;
       it.increment(error)) {
    const fs::path& temp = it->path();
    if (atomic_temp_target(temp.filename().native()) == checkpoint_name) {
      std::error_code ignored;
      fs::remove(temp, ignored);
    }
  }
}

// The session start: each step only after the previous one succeeded. The destination
// is probed before its lock file is made: a folder that cannot publish is left as it was.
Result<IncomingSession> start_session(const std::shared_ptr<ApiClient>& client,
                                      const MirrorJob& job, std::string_view task_id,
                                      const ProgressSink& sink, const CancelFlagPtr& cancel,
                                      const NoReplaceRename& probe_rename,
                                      std::optional<LockFile>& lock) {
  ApiClient& api = *client;
  PELMAR_CHECK(access_token(api, cancel.get()));
  std::string origin = server_url(api);
  const std::optional<StoredUser> user = current_user(api);
  if (!user || !user->id) return CoreError::unauthenticated();

  std::error_code error;
  fs::path destination = fs::canonical(fs::path(job.dest_dir), error);
  if (error) return error_from_io(error.value());
  if (!fs::is_directory(destination, error)) {
    return CoreError::other("Choose an existing download directory.");
  }
  PinnedDir destination_dir = PELMAR_TRY(PinnedDir::open(destination, /*follow_last=*/false));
  PELMAR_CHECK(check_publishes_safely(destination_dir, probe_rename));
  lock = PELMAR_TRY(lock_incoming_destination(destination_dir));

  const fs::path checkpoint_dir = api.storage().config_dir / kIncomingDir;
  fs::create_directories(checkpoint_dir, error);
  if (error) return error_from_io(error.value());
  std::string destination_text = utf8_lossy(destination.native());
  const fs::path checkpoint_path =
      checkpoint_dir / (mirror_checkpoint_digest(origin, *user->id, destination_text) + ".json");
  remove_checkpoint_temporaries(checkpoint_path);
  MirrorState state = PELMAR_TRY(
      load_checkpoint(checkpoint_path, MirrorState{.origin = origin,
                                                   .user_id = *user->id,
                                                   .destination = std::move(destination_text),
                                                   .packages = {}}));
  CheckpointWriter checkpoint(checkpoint_path, api.clock(), PELMAR_TRY(destination_dir.share()),
                              state, cancel);
  return IncomingSession{.client = client,
                         .job = job,
                         .task_id = std::string(task_id),
                         .sink = sink,
                         .cancel = cancel,
                         .origin = std::move(origin),
                         .user_id = *user->id,
                         .destination = std::move(destination),
                         .destination_dir = std::move(destination_dir),
                         .state = std::move(state),
                         .checkpoint = std::move(checkpoint)};
}

bool single_package_done(const IncomingSession& session) {
  if (!session.job.transfer_id) return false;
  const auto receipt = session.state.packages.find(*session.job.transfer_id);
  return receipt != session.state.packages.end() && receipt->second.closed;
}

}  // namespace

Result<LockFile> lock_incoming_destination(const PinnedDir& destination) {
  // Named in the pinned folder: the path may lead elsewhere by now.
  const std::optional<struct stat> status = PELMAR_TRY(destination.stat_entry(kIncomingLockName));
  if (status && !S_ISREG(status->st_mode)) return CoreError::other(std::string(kUnsafeLock));
  static constexpr LockFileTexts kTexts{
      .open_failed = "",
      .protect_failed = std::nullopt,
      .held_elsewhere = "This directory already has an active incoming download.",
      .lock_failed = "Cannot lock the incoming download destination: ",
      .not_regular = kUnsafeLock};
  return open_lock_file(kIncomingLockName, kTexts, destination.fd());
}

Status run_incoming(const std::shared_ptr<ApiClient>& client, const MirrorJob& job,
                    std::string_view task_id, const ProgressSink& sink, const CancelFlagPtr& cancel,
                    const NoReplaceRename& probe_rename) {
  std::optional<LockFile> lock;  // held until the session returns
  IncomingSession session =
      PELMAR_TRY(start_session(client, job, task_id, sink, cancel, probe_rename, lock));
  const std::string destination_text = session.state.destination;
  const Clock& clock = client->clock();
  for (;;) {
    if (cancel->is_cancelled()) return CoreError::cancelled();
    PELMAR_CHECK(ensure_same_account(*client, session.origin, session.user_id));
    const Status pass = mirror_incoming_pass(session);
    // Whatever the pass left waiting is written before the pause or the end, whichever
    // way the pass ended; a pass that failed for good keeps its own error.
    const Status written = pass ? session.checkpoint.flush(session.state)
                                : session.checkpoint.flush_forgetting_reservations(session.state);
    if (!written && (pass || is_transient(pass.error()))) {
      return written;
    }
    if (pass) {
      if (single_package_done(session)) return ok_status();
      emit_status(sink, task_id, "download", "waiting", destination_text, std::nullopt);
      PELMAR_CHECK(wait_flag_or_deadline(clock, kPassPause, *cancel));
      continue;
    }
    if (!is_transient(pass.error())) return pass;
    emit_status(sink, task_id, "download", "waiting", destination_text,
                "Connection interrupted. Retrying\u2026");
    PELMAR_CHECK(wait_flag_or_deadline(clock, kReceiverRetryPause, *cancel));
  }
}

}  // namespace pelmar::core
