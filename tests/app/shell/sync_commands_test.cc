/*
 * Calls three commands directly as functions on a shell without a service and compares their
 * answers as exact text, including the order of the keys. What the commands report comes from
 * their arguments, from the links the recording host is told to return, or from the defaults of an
 * empty configuration directory. Each test gets a new rig, so links set in one cannot reach
 * another.
 */
#include "shell/sync_commands.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell_rig_support.h"

namespace pelmar::app {
namespace {

using testing::ShellRig;

class SyncCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rig_ = ShellRig::start_offline();
    // A fatal failure in SetUp makes the test body be skipped, so the tests can use rig_ without
    // checking it.
    ASSERT_TRUE(rig_);
  }
  std::unique_ptr<ShellRig> rig_;
};

TEST_F(SyncCommandsTest, FrontendReadyChecksCountScreenAndTheme) {
  struct Case {
    const char* name;
    const char* args;
    const char* want;        // the answer text
    const char* want_line;   // standard error
  };
  // Each failing row breaks one rule and keeps the others satisfied: 40 elements is the lowest
  // count that passes and 39 the first that fails, while the rows with 90 fail by the screen or
  // the theme alone. The theme is compared with its case. A count of -1 never reaches these
  // checks, as it is refused while the arguments are read.
  const Case cases[] = {
      {"passes at 40", R"({"elementCount":40,"activeScreen":"screen-send","theme":"dark"})", "null",
       "[pelmar] frontend ready (40 elements, screen-send, dark)\n"},
      {"39 elements", R"({"elementCount":39,"activeScreen":"screen-send","theme":"dark"})",
       "frontend readiness checks failed", ""},
      {"unknown screen", R"({"elementCount":90,"activeScreen":"screen-other","theme":"light"})",
       "frontend readiness checks failed", ""},
      {"theme case", R"({"elementCount":90,"activeScreen":"screen-account","theme":"Dark"})",
       "frontend readiness checks failed", ""},
      {"negative count is an argument error",
       R"({"elementCount":-1,"activeScreen":"screen-send","theme":"dark"})",
       "invalid args `elementCount` for command `frontend_ready`: invalid value: integer `-1`, "
       "expected u32",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStderr();
    const CommandAnswer answer = frontend_ready(rig_->state(), c.args);
    // Ends the capture started above. This has to happen in every round, because a second capture
    // cannot begin while one is active. An empty want_line means that nothing may be printed.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.want_line);
    EXPECT_EQ(answer.text(), c.want);
  }
}

TEST_F(SyncCommandsTest, CurrentReceiveLinksKeepsTheValidOnesEveryTime) {
  // The host starts with an empty list, which is a valid answer and not an error.
  EXPECT_EQ(current_receive_links(rig_->state(), "{}").text(), "[]");

  // The first link is complete, the second is dropped for its scheme, and the third is trimmed,
  // has %20 decoded to a space and gets a null token because it carries none.
  rig_->host().set_startup_links(std::vector<std::string>{
      "pelmar://receive?link=abc&token=t1", "https://example.com/x", " pelmar://receive?link=d%20e "});
  const std::string want = R"([{"link":"abc","token":"t1"},{"link":"d e","token":null}])";
  EXPECT_EQ(current_receive_links(rig_->state(), "{}").text(), want);
  // The second call must give the same answer: reading the links does not use them up.
  EXPECT_EQ(current_receive_links(rig_->state(), "{}").text(), want);

  // From now on the host returns an error instead of a list, and its text must appear after the
  // command's own prefix.
  rig_->host().set_startup_links(core::CoreError::other("no deep links"));
  const CommandAnswer failed = current_receive_links(rig_->state(), "{}");
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.text(), "read current receive link failed: no deep links");
}

TEST_F(SyncCommandsTest, GetTransferSettingsAnswersTheDefaultsWithoutAFile) {
  // Without the service, the rig writes no configuration, so these are the built-in values: 5
  // downloads, 3 uploads and null for both bandwidth limits.
  EXPECT_EQ(get_transfer_settings(rig_->state(), "{}").text(),
            R"({"maxConcurrentDownloads":5,"maxConcurrentUploads":3,)"
            R"("downloadBandwidthLimitBps":null,"uploadBandwidthLimitBps":null})");
}

}  // namespace
}  // namespace pelmar::app
