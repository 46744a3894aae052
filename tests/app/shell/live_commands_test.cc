/*
 * Runs start_watch and start_incoming on an offline shell rig and separates the mistakes a command
 * refuses in its own answer from those that its task reports later. An accepted job is answered
 * with a task id in JSON, and terminal_of() follows that id to the task's terminal event. Sign-in
 * and argument errors of start_watch are read straight from the answer; a bad link, a grace out of
 * range or a signed-out receiver is read from the event.
 */
#include "shell/live_commands.h"

#include <gtest/gtest.h>

#include <string>

#include "app/shell/transfer_rig_support.h"
#include "base/json.h"
#include "support/temp_dir.h"

namespace pelmar::app {
namespace {

using testing::args_text;
using testing::ShellRig;

// The terminal event of the task a start command answered.
core::Json terminal_of(ShellRig& rig, const CommandAnswer& answer) {
  EXPECT_TRUE(answer.ok()) << answer.text();
  const core::Json id = testing::json_of(answer);
  // get<std::string>() would throw on an answer that is not a string, so null goes back instead.
  if (!id.is_string()) return nullptr;
  const auto terminal = rig.host().wait_for_terminal(id.get<std::string>());
  // Joined before returning, so a caller that then counts tasks does so after the workers have
  // finished.
  rig.host().join_workers();
  EXPECT_TRUE(terminal.has_value());
  return terminal.value_or(nullptr);
}

TEST(LiveCommandsTest, StartWatchNeedsASignInOnlyWithoutAnUploadLink) {
  auto rig = ShellRig::start_offline();
  ASSERT_TRUE(rig);
  core::testing::TempDir folder;
  // A missing `uploadLink` and a null one must both read as no link.
  for (const core::Json& job : {core::Json{{"folder", folder.path().string()}},
                                core::Json{{"folder", folder.path().string()}, {"uploadLink", nullptr}}}) {
    SCOPED_TRACE(job.dump());
    const CommandAnswer refused = start_watch(rig->state(), args_text({{"job", job}}));
    EXPECT_FALSE(refused.ok());
    EXPECT_EQ(refused.text(), "not signed in");
    EXPECT_EQ(rig->state().tasks->count(), 0u);
  }
  // Any text counts as a link: the watch session itself refuses an empty one.
  const core::Json ended = terminal_of(
      *rig, start_watch(rig->state(),
                        args_text({{"job", {{"folder", folder.path().string()}, {"uploadLink", ""}}}})));
  EXPECT_EQ(ended["kind"], "upload");
  EXPECT_EQ(ended["phase"], "error");
  EXPECT_EQ(ended["error"], "Invalid upload link.");
  // This job did get a task id, so zero here means the task has left the registry again.
  EXPECT_EQ(rig->state().tasks->count(), 0u);
}

TEST(LiveCommandsTest, JobsAreReadStrictlyAndCheckedByTheirEngines) {
  auto rig = ShellRig::start_offline();
  ASSERT_TRUE(rig);
  core::testing::TempDir folder;
  const std::string dir = folder.path().string();
  // Leaving `graceSeconds` out is accepted in the test above, but an explicit null is an argument
  // error.
  const CommandAnswer null_grace =
      start_watch(rig->state(), args_text({{"job", {{"folder", dir}, {"graceSeconds", nullptr}}}}));
  EXPECT_FALSE(null_grace.ok());
  EXPECT_TRUE(null_grace.text().starts_with("invalid args `job` for command `start_watch`: "))
      << null_grace.text();
  const CommandAnswer no_dest = start_incoming(rig->state(), args_text({{"job", core::Json::object()}}));
  EXPECT_FALSE(no_dest.ok());
  EXPECT_TRUE(no_dest.text().find("missing field `destDir`") != std::string::npos) << no_dest.text();

  // 30 is a readable number, so the job is accepted and the range is checked inside the task.
  const core::Json short_grace = terminal_of(
      *rig, start_watch(rig->state(), args_text({{"job", {{"folder", dir},
                                                          {"uploadLink", "x"},
                                                          {"graceSeconds", 30}}}})));
  EXPECT_EQ(short_grace["error"], "Connection grace must be 60\u2013900 seconds.");

  // Signed out, the receiver ends at its first step, with zero counters.
  const core::Json signed_out = terminal_of(
      *rig, start_incoming(rig->state(), args_text({{"job", {{"destDir", dir}, {"transferId", nullptr}}}})));
  EXPECT_EQ(signed_out["kind"], "download");
  EXPECT_EQ(signed_out["phase"], "error");
  EXPECT_EQ(signed_out["error"], "not signed in");
  EXPECT_EQ(signed_out["doneBytes"], 0);
  // The member is left out of the event altogether, not sent as null.
  EXPECT_FALSE(signed_out.contains("destDir"));
}

}  // namespace
}  // namespace pelmar::app
