#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_client.h"
#include "api/watch_requests.h"
#include "base/result.h"
#include "base/cancel_flag.h"
#include "progress/progress_event.h"
#include "upload/upload_scan.h"

namespace pelmar::core {

// Under the configuration directory: the upload state of the slice a watch session is
// sending, "{transferId}.json" with its journal, present only while a slice is sent or
// waits for a retry.
inline constexpr std::string_view kWatchUploadsDir = "watch-uploads";

// The live copy of a watch session, shared by the heartbeat (which stores rotated
// sender tokens) and the upload loop; the lock is held only to copy or store texts.
class SharedWatchSession {
 public:
  explicit SharedWatchSession(WatchSession session) : session_(std::move(session)) {}
  WatchSession copy() const {
    std::lock_guard lock(mutex_);
    return session_;
  }
  void set_sender_token(std::string token) {
    std::lock_guard lock(mutex_);
    session_.sender_token = std::move(token);
  }

 private:
  mutable std::mutex mutex_;
  WatchSession session_;
};

// The state file of a watch session's slices; its transfer id must already have passed
// the resource-id check.
std::filesystem::path watch_upload_state_path(const ApiClient& client,
                                              std::string_view transfer_id);

// Size and modification time of a watched file, as a metadata read that does not
// follow links gives them; the time is absent when the system reports none.
struct WatchFileStamp {
  std::uint64_t size = 0;
  std::optional<std::int64_t> modified_nanos;

  friend bool operator==(const WatchFileStamp&, const WatchFileStamp&) = default;
};

struct WatchScanEntry {
  // As the upload scan found it (its folder held open), but named relative to the
  // watched folder, "/" between components.
  UploadEntry entry;
  WatchFileStamp stamp;
};

// Every regular file under the watched (canonical) folder, as the upload scan finds
// it; an empty folder is an empty list. A file resolving outside the folder is Other
// "Watch path escaped the selected folder.", one that is no regular file Other "Watch
// files must be regular files."; the first failure is the answer.
Result<std::vector<WatchScanEntry>> scan_watch_folder(const std::filesystem::path& folder);

struct WatchLoopContext {
  ApiClient& client;
  std::string_view task_id;
  const ProgressSink& sink;
  const CancelFlag& cancel;
  // The server address as configured when the session started.
  std::string_view server_url;
  // The canonical watched folder.
  const std::filesystem::path& folder;
  SharedWatchSession& session;
};

// Scans the folder every 2 s (a "watching" event each round) and sends every file whose
// size and modification time stayed the same over one pause and differ from what was
// last sent, in upload sessions of at most 16 files into the live transfer, without
// finalizing. A slice failing with a transport error, 401, 429 or 5xx is sent again
// after 3 s, resuming its state file. Ends with success once the cancel flag is seen,
// with Unauthenticated when the configured server address changed, or with the first
// other failure.
Status watch_upload_loop(const WatchLoopContext& context);

}  // namespace pelmar::core
