/*
 * Sends commands to the shell by name on an offline rig and checks which answer comes back, when
 * it comes and what is left behind. Tests use dispatch_command with a callback where the moment of
 * the answer matters, and the rig's call where only the answer does. The last two go to
 * start_registered_task directly, to look at the task registry when no thread can start and when a
 * task body throws. Thread starts fail only while a ScopedThreadStartFailure lives, so the inner
 * blocks decide which calls are hit.
 */
#include "shell/dispatcher.h"

#include <gtest/gtest.h>

#include <new>
#include <optional>
#include <string>

#include "base/json.h"
#include "shell/task_start.h"
#include "shell_rig_support.h"
#include "support/thread_start_failure.h"

namespace pelmar::app {
namespace {

using testing::ShellRig;

TEST(DispatcherTest, NamesAreMatchedExactly) {
  auto rig = ShellRig::start_offline();
  ASSERT_TRUE(rig);
  // Near misses.
  for (const char* name : {"Get_transfer_settings", "get_transfer_settings ", "get_transfer",
                           ""}) {
    SCOPED_TRACE(name);
    bool answered = false;
    // For an unknown name the false return is the whole result and the callback is dropped
    // uncalled; the "not found" text is seen only through the rig's call.
    EXPECT_FALSE(dispatch_command(rig->state(), name, "{}", [&](CommandAnswer) { answered = true; }));
    EXPECT_FALSE(answered);
    const CommandAnswer answer = rig->call(name);
    EXPECT_FALSE(answer.ok());
    EXPECT_EQ(answer.text(), "Command " + std::string(name) + " not found");
  }
}

TEST(DispatcherTest, SynchronousCommandsAnswerBeforeDispatchReturns) {
  auto rig = ShellRig::start_offline();
  ASSERT_TRUE(rig);
  for (const char* name : {"get_transfer_settings", "set_transfer_settings", "current_receive_links",
                           "frontend_ready"}) {
    SCOPED_TRACE(name);
    // Nothing below waits, so a value here right after the return means the callback ran during
    // the dispatch.
    std::optional<CommandAnswer> answer;
    EXPECT_TRUE(dispatch_command(rig->state(), name, "{}", [&](CommandAnswer got) { answer = got; }));
    EXPECT_TRUE(answer.has_value());
  }
}

TEST(DispatcherTest, TaskCommandsAnswerFromTheirWorker) {
  auto rig = ShellRig::start_offline();
  ASSERT_TRUE(rig);
  // No task has this id, yet the answer is a success holding JSON null: cancelling an unknown task
  // is not an error.
  const CommandAnswer answer = rig->call("cancel_task", R"({"taskId":"nothing"})");
  ASSERT_TRUE(answer.ok()) << answer.text();
  EXPECT_EQ(answer.text(), "null");

  const CommandAnswer missing = rig->call("cancel_task");
  EXPECT_EQ(missing.text(),
            "invalid args `taskId` for command `cancel_task`: command cancel_task missing required "
            "key taskId");
}

// Every command gets an answer, also when no worker thread can be started for it; a
// start command then leaves no task behind.
TEST(DispatcherTest, CommandsAreAnsweredWhenNoWorkerCanStart) {
  auto rig = ShellRig::start_offline();
  ASSERT_TRUE(rig);
  struct Case {
    const char* name;
    const char* args;
  };
  const Case cases[] = {
      {"cancel_task", R"({"taskId":"nothing"})"},
      {"stat_paths", R"({"paths":[]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<CommandAnswer> answer;
    {
      // The failure has to end with this block, because the last call of the test needs a thread
      // again.
      const core::testing::ScopedThreadStartFailure no_threads;
      EXPECT_TRUE(
          dispatch_command(rig->state(), c.name, c.args, [&](CommandAnswer got) { answer = got; }));
    }
    // Must stop the test when empty, since the checks below dereference the optional.
    ASSERT_TRUE(answer.has_value());
    EXPECT_FALSE(answer->ok());
    EXPECT_TRUE(answer->text().starts_with(std::string(c.name) + " task failed to start: "))
        << answer->text();
  }
  // Served again once threads start.
  EXPECT_TRUE(rig->call("cancel_task", R"({"taskId":"nothing"})").ok());
}

TEST(DispatcherTest, ATaskThatCannotStartIsNotRegistered) {
  auto rig = ShellRig::start_offline();
  ASSERT_TRUE(rig);
  bool ran = false;
  CommandAnswer answer = CommandAnswer::value("unset");
  {
    const core::testing::ScopedThreadStartFailure no_threads;
    answer =
        start_registered_task(rig->state(), "upload", "upload",
                              [&ran](const TaskRegistration&) { ran = true; });
  }
  EXPECT_FALSE(answer.ok());
  // Label and phrase are looked for separately, which leaves open what stands between them.
  EXPECT_TRUE(answer.text().starts_with("upload ")) << answer.text();
  EXPECT_NE(answer.text().find(" task failed to start: "), std::string::npos) << answer.text();
  EXPECT_FALSE(ran);
  EXPECT_EQ(rig->state().tasks->count(), 0u);
}

// A body that lets an exception escape (here the allocation failure of an exhausted
// address space) still ends its task: one "error" event with the exception's text, of
// the task's kind, and the task leaves the registry.
TEST(DispatcherTest, ATaskBodyThatThrowsEndsWithAnErrorEventAndLeavesTheRegistry) {
  auto rig = ShellRig::start_offline();
  ASSERT_TRUE(rig);
  // The start itself succeeds: the exception is raised in the body and reaches the caller only as
  // an event.
  const CommandAnswer answer = start_registered_task(
      rig->state(), "incoming", "download", [](const TaskRegistration&) { throw std::bad_alloc(); });
  ASSERT_TRUE(answer.ok()) << answer.text();
  // The answer's value is the task id as a JSON string, by which the task's events are found.
  const std::string task_id = core::parse_json(answer.text())->get<std::string>();
  const std::optional<core::Json> terminal = rig->host().wait_for_terminal(task_id);
  ASSERT_TRUE(terminal.has_value());
  EXPECT_EQ((*terminal)["phase"], "error");
  EXPECT_EQ((*terminal)["kind"], "download");
  EXPECT_EQ((*terminal)["error"], "incoming task panicked: std::bad_alloc");
  // Joining first lets the worker finish, so the registry count is settled and no late second
  // terminal event can be missed by the loop below.
  rig->host().join_workers();
  EXPECT_EQ(rig->state().tasks->count(), 0u);
  int terminal_events = 0;
  for (const core::Json& payload : rig->host().progress_payloads()) {
    terminal_events += payload["taskId"] == task_id && testing::is_terminal_event(payload);
  }
  EXPECT_EQ(terminal_events, 1);
}

}  // namespace
}  // namespace pelmar::app
