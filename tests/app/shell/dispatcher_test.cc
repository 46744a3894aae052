#include "shell/dispatcher.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "shell_rig_support.h"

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
    std::optional<CommandAnswer> answer;
    EXPECT_TRUE(dispatch_command(rig->state(), name, "{}", [&](CommandAnswer got) { answer = got; }));
    EXPECT_TRUE(answer.has_value());
  }
}

TEST(DispatcherTest, TaskCommandsAnswerFromTheirWorker) {
  auto rig = ShellRig::start_offline();
  ASSERT_TRUE(rig);
  const CommandAnswer answer = rig->call("cancel_task", R"({"taskId":"nothing"})");
  ASSERT_TRUE(answer.ok()) << answer.text();
  EXPECT_EQ(answer.text(), "null");

  const CommandAnswer missing = rig->call("cancel_task");
  EXPECT_EQ(missing.text(),
            "invalid args `taskId` for command `cancel_task`: command cancel_task missing required "
            "key taskId");
}

}  // namespace
}  // namespace pelmar::app
