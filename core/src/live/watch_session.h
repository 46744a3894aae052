#pragma once

#include <memory>
#include <string_view>

#include "api/api_client.h"
#include "base/cancel_flag.h"
#include "base/result.h"
#include "live/live_jobs.h"
#include "progress/progress_event.h"

namespace pelmar::core {

// One watch session: checks the grace (60 to 900 s) and the folder (a real directory,
// not a link), removes slice state files that killed sessions left (stale ones only),
// opens the live transfer (through the account, or through an upload link of the
// configured server; once sent, the creation runs to its answer even when `cancel` is
// set meanwhile), locks its slice state until the end (a failure to lock is the
// session's error, its transfer still closed), keeps it alive with a heartbeat every
// 10 s on a thread of its own while the upload loop runs, then stops and joins the
// heartbeat, closes the session on the service (unless the server address changed) and
// removes the slice state. Success when the loop ended (by a cancel) and the close
// succeeded; Other "Watch session ended after connection or authorization was lost."
// when the heartbeat lost the session (it then also set `cancel`); otherwise the lock's
// error, the loop's (the heartbeat thread's start error when it could not start) or the
// close's. Emits no terminal event. Blocks its worker.
Status run_watch_session(const std::shared_ptr<ApiClient>& client, const WatchJob& job,
                         std::string_view task_id, const ProgressSink& sink,
                         const CancelFlagPtr& cancel);

}  // namespace pelmar::core
