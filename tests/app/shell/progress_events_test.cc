/*
 * Checks how a progress event leaves the shell: as a named page event with a JSON payload and, for
 * some events, a desktop notice too. Events go in through the sink made by
 * make_shell_progress_sink() or directly through emit_progress(), and RecordingShellHost keeps
 * what came out for comparison.
 */
#include "shell/progress_events.h"

#include <gtest/gtest.h>

#include <memory>

#include "shell_rig_support.h"

namespace pelmar::app {
namespace {

using testing::RecordingShellHost;

// Leaves the counters and optional members at their defaults, so the expected payloads show zeros
// and no eta or link.
core::ProgressEvent event(std::string kind, std::string phase) {
  core::ProgressEvent e;
  e.task_id = "t";
  e.kind = std::move(kind);
  e.phase = std::move(phase);
  return e;
}

TEST(ProgressEventsTest, EveryEventReachesThePageWithItsMembersInOrder) {
  auto host = std::make_shared<RecordingShellHost>();
  const core::ProgressSink sink = make_shell_progress_sink(host);
  (*sink)(event("download", "transferring"));
  core::ProgressEvent full = event("upload", "done");
  full.link = "https://x/t/s";
  full.eta_seconds = 3;
  (*sink)(full);

  const auto events = host->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "pelmar://progress");
  // Compared as text, since parsing would hide the member order. An unset eta or link drops its
  // member and writes no null.
  EXPECT_EQ(events[0].payload,
            R"({"taskId":"t","kind":"download","phase":"transferring","doneBytes":0,)"
            R"("totalBytes":0,"speedBps":0,"fileCount":0,"filesDone":0})");
  EXPECT_EQ(events[1].payload,
            R"({"taskId":"t","kind":"upload","phase":"done","doneBytes":0,"totalBytes":0,)"
            R"("speedBps":0,"etaSeconds":3,"fileCount":0,"filesDone":0,"link":"https://x/t/s"})");
}

TEST(ProgressEventsTest, OnlyFinishedTransfersNotifyAndOnlyWhileUnfocused) {
  struct Case {
    const char* kind;
    const char* phase;
    bool wants;
    const char* want_body;  // nullptr: no notification
  };
  // Kind and phase must match exactly: `Done` and `done ` bring no notice, nor does a finished
  // `watch`.
  const Case cases[] = {
      {"download", "done", true, "Your files have finished downloading."},
      {"upload", "done", true, "Your transfer is ready to share."},
      {"download", "done", false, nullptr},
      {"upload", "cancelled", true, nullptr},
      {"upload", "error", true, nullptr},
      {"download", "Done", true, nullptr},
      {"download", "done ", true, nullptr},
      {"watch", "done", true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + "/" + c.phase);
    // A fresh host for each case, so the counts below start from zero.
    RecordingShellHost host;
    host.set_wants_notifications(c.wants);
    emit_progress(host, event(c.kind, c.phase));
    const auto notices = host.notices();
    // The page gets its event whether or not a notice is due.
    EXPECT_EQ(host.events().size(), 1u);
    if (c.want_body == nullptr) {
      EXPECT_TRUE(notices.empty());
      continue;
    }
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].title, "halvenmark");
    EXPECT_EQ(notices[0].body, c.want_body);
  }
}

}  // namespace
}  // namespace pelmar::app
