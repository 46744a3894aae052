#include "live/watch_session.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "api/resource_id.h"
#include "api/session.h"
#include "api/watch_requests.h"
#include "base/task.h"
#include "live/session_checks.h"
#include "live/watch_state_files.h"
#include "live/watch_upload_loop.h"
#include "upload/upload_journal.h"

namespace pelmar::core {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kMinGrace = 60;
constexpr std::uint32_t kMaxGrace = 900;
constexpr Duration kHeartbeatInterval = std::chrono::seconds(10);

struct Heartbeat {
  ApiClient& client;
  std::string server_url;
  std::uint32_t grace_seconds;
  SharedWatchSession& session;
  const CancelFlag& stop;
  CancelFlag& cancel;
  CancelFlag& lost;

  // A heartbeat being stopped never declares the session lost: only a live one can.
  void mark_lost() {
    if (stop.is_cancelled()) return;
    lost.cancel();
    cancel.cancel();
  }

  static bool tolerated(const CoreError& error) {
    return error.is(CoreError::Kind::Network) ||
           (error.is(CoreError::Kind::Api) && (error.status() == 429 || error.status() >= 500));
  }

  void run() {
    const Clock& clock = client.clock();
    MonoTime last_success = clock.now();
    for (;;) {
      if (stop.is_cancelled() || cancel.is_cancelled()) return;
      if (core::server_url(client) != server_url) return mark_lost();
      Result<Json> answer = session_action(client, &stop, session.copy(), "heartbeat");
      if (answer) {
        last_success = clock.now();
        if (answer->is_object()) {
          const auto token = answer->find("senderToken");
          if (token != answer->end() && token->is_string()) {
            session.set_sender_token(token->get<std::string>());
          }
        }
      } else if (!tolerated(answer.error())) {
        return mark_lost();
      }
      const auto elapsed =
          std::chrono::duration_cast<std::chrono::seconds>(clock.now() - last_success).count();
      if (elapsed >= static_cast<std::int64_t>(grace_seconds)) return mark_lost();
      if (!wait_flag_or_deadline(clock, kHeartbeatInterval, stop)) return;
    }
  }
};

Result<fs::path> watched_folder(const std::string& folder) {
  struct stat status {};
  if (::lstat(folder.c_str(), &status) != 0) return error_from_io(errno);
  if (!S_ISDIR(status.st_mode)) return CoreError::other("Choose a regular watch directory.");
  std::error_code error;
  fs::path canonical = fs::canonical(folder, error);
  if (error) return error_from_io(error.value());
  return canonical;
}

// The heartbeat's thread. Leaving its scope (normally or by an exception) stops the
// heartbeat and waits for it, before anything reads the lost flag.
class HeartbeatThread {
 public:
  HeartbeatThread(ApiClient& client, std::string server_url, std::uint32_t grace_seconds,
                  SharedWatchSession& session, CancelFlag& cancel, CancelFlag& lost)
      : heartbeat_{.client = client,
                   .server_url = std::move(server_url),
                   .grace_seconds = grace_seconds,
                   .session = session,
                   .stop = stop_,
                   .cancel = cancel,
                   .lost = lost} {}
  HeartbeatThread(const HeartbeatThread&) = delete;
  HeartbeatThread& operator=(const HeartbeatThread&) = delete;
  ~HeartbeatThread() { stop_.cancel(); }  // the thread is joined right after

  // The error of a thread that could not start; the session must not run unwatched.
  Status start() {
    return thread_.spawn("watch heartbeat", [this] { heartbeat_.run(); });
  }

 private:
  CancelFlag stop_;
  Heartbeat heartbeat_;
  JoinSet<void> thread_;  // last: joined first, while the flag and the heartbeat live
};

}  // namespace

Status run_watch_session(const std::shared_ptr<ApiClient>& client, const WatchJob& job,
                         std::string_view task_id, const ProgressSink& sink,
                         const CancelFlagPtr& cancel) {
  if (job.grace_seconds < kMinGrace || job.grace_seconds > kMaxGrace) {
    return CoreError::other("Connection grace must be 60\u2013900 seconds.");
  }
  const fs::path folder = PELMAR_TRY(watched_folder(job.folder));
  ApiClient& api = *client;
  const std::string configured = server_url(api);
  const fs::path uploads_dir = api.storage().config_dir / kWatchUploadsDir;
  remove_stale_watch_states(uploads_dir, api.clock().wall_now());
  // Once sent, the creation runs to its answer even when the task is cancelled
  // meanwhile: a session it created is then closed below, never left open.
  const WatchSession created = PELMAR_TRY(create_watch_session(
      api, nullptr, job.title, job.password, job.grace_seconds, job.upload_link));
  // The id names the slice state file below: it must be a plain resource id.
  PELMAR_CHECK(check_resource_id(created.transfer_id));
  const fs::path state_path = watch_upload_state_path(api, created.transfer_id);
  // Held until the slice state is removed below; a session that cannot hold it sends
  // nothing and closes what it opened.
  const Result<WatchStateLock> state_lock = lock_watch_state(state_path);
  SharedWatchSession session(created);
  CancelFlag lost;

  Status looped = ok_status();
  if (!state_lock) looped = state_lock.error();
  if (looped) {
    HeartbeatThread heartbeat(api, configured, job.grace_seconds, session, *cancel, lost);
    looped = heartbeat.start();
    if (looped) {
      looped = watch_upload_loop(WatchLoopContext{.client = api,
                                                  .task_id = task_id,
                                                  .sink = sink,
                                                  .cancel = *cancel,
                                                  .server_url = configured,
                                                  .folder = folder,
                                                  .session = session});
    }
  }  // stopped and joined here

  Status closed = CoreError::unauthenticated();
  if (server_url(api) == configured) {
    // Sent after the stop too, so it takes no flag; the no-progress limit bounds it.
    Result<Json> answer = session_action(api, nullptr, session.copy(), "close");
    if (answer) {
      closed = ok_status();
    } else {
      closed = std::move(answer).error();
    }
  }
  std::error_code ignored;
  fs::remove(state_path, ignored);
  static_cast<void>(remove_upload_journal(state_path));

  if (lost.is_cancelled()) {
    return CoreError::other("Watch session ended after connection or authorization was lost.");
  }
  if (!looped) return looped;
  return closed;
}

}  // namespace pelmar::core
