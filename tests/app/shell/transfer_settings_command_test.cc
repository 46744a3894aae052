/*
 * Tests the command that changes the transfer settings through three outcomes: accepted and
 * clamped, refused, and failed on disk. The fixture starts the shell offline, and in_force() reads
 * the settings back through the get command, so a test can compare the answer, the file and the
 * values in use. The rule behind the tests is that the values in use change together with the file
 * or not at all.
 */
#include "shell/transfer_settings_command.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "shell/sync_commands.h"
#include "shell_rig_support.h"

namespace pelmar::app {
namespace {

using core::testing::mode_of;
using core::testing::read_file;
using testing::ShellRig;

class TransferSettingsCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rig_ = ShellRig::start_offline();
    ASSERT_TRUE(rig_);
  }
  std::filesystem::path settings_file() const { return rig_->config_dir() / "transfer-settings.json"; }
  std::string in_force() { return get_transfer_settings(rig_->state(), "{}").text(); }

  std::unique_ptr<ShellRig> rig_;
};

TEST_F(TransferSettingsCommandTest, ClampsSavesAndPutsInForce) {
  struct Case {
    const char* name;
    const char* args;
    const char* want;
  };
  // Missing fields take the defaults 5, 3 and no limits. Downloads are held to 1 to 64 and uploads
  // to 1 to 3, so 1000 becomes 64 and 10 becomes 3. A limit of 0 becomes null, and larger ones
  // stop at 10485760000. The array form fills the fields by position, and its absent fourth value
  // becomes null.
  const Case cases[] = {
      {"empty object", R"({"settings":{}})",
       R"({"maxConcurrentDownloads":5,"maxConcurrentUploads":3,"downloadBandwidthLimitBps":null,"uploadBandwidthLimitBps":null})"},
      {"zero counts", R"({"settings":{"maxConcurrentDownloads":0,"maxConcurrentUploads":0}})",
       R"({"maxConcurrentDownloads":1,"maxConcurrentUploads":1,"downloadBandwidthLimitBps":null,"uploadBandwidthLimitBps":null})"},
      {"large values",
       R"({"settings":{"maxConcurrentDownloads":1000,"maxConcurrentUploads":10,"downloadBandwidthLimitBps":0,"uploadBandwidthLimitBps":20000000000,"extra":true}})",
       R"({"maxConcurrentDownloads":64,"maxConcurrentUploads":3,"downloadBandwidthLimitBps":null,"uploadBandwidthLimitBps":10485760000})"},
      {"array form", R"({"settings":[2,1,4096]})",
       R"({"maxConcurrentDownloads":2,"maxConcurrentUploads":1,"downloadBandwidthLimitBps":4096,"uploadBandwidthLimitBps":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CommandAnswer answer = set_transfer_settings(rig_->state(), c.args);
    ASSERT_TRUE(answer.ok()) << answer.text();
    EXPECT_EQ(answer.text(), c.want);
    EXPECT_EQ(in_force(), c.want);
    EXPECT_EQ(mode_of(settings_file()), 0600u);
  }
  // The file holds the last settings, pretty-printed without a final line break.
  EXPECT_EQ(read_file(settings_file()),
            "{\n  \"maxConcurrentDownloads\": 2,\n  \"maxConcurrentUploads\": 1,\n"
            "  \"downloadBandwidthLimitBps\": 4096,\n  \"uploadBandwidthLimitBps\": null\n}");
}

TEST_F(TransferSettingsCommandTest, RefusedArgumentsChangeNothing) {
  // A zero count is clamped, but a null count, a negative one, a repeated key or a missing
  // settings object is refused.
  for (const char* args : {R"({})", R"({"settings":{"maxConcurrentUploads":1,"maxConcurrentUploads":2}})",
                           R"({"settings":{"maxConcurrentDownloads":null}})",
                           R"({"settings":{"maxConcurrentDownloads":-3}})"}) {
    SCOPED_TRACE(args);
    const CommandAnswer answer = set_transfer_settings(rig_->state(), args);
    EXPECT_FALSE(answer.ok());
    EXPECT_EQ(answer.text().rfind("invalid args `settings` for command `set_transfer_settings`: ", 0),
              0u)
        << answer.text();
  }
  // The file is absent at the end, which shows that none of the refused calls wrote one.
  EXPECT_FALSE(std::filesystem::exists(settings_file()));
}

TEST_F(TransferSettingsCommandTest, AFailedWriteKeepsTheSettingsInForce) {
  const std::string before = in_force();
  // With its folder gone, the save cannot create the file.
  std::filesystem::remove_all(rig_->config_dir());
  const CommandAnswer answer =
      set_transfer_settings(rig_->state(), R"({"settings":{"maxConcurrentDownloads":9}})");
  EXPECT_FALSE(answer.ok());
  EXPECT_EQ(answer.text(), "failed to write " + settings_file().string() +
                               ": No such file or directory (os error 2)");
  // A value of 9 here would mean that the change took effect although it could not be saved.
  EXPECT_EQ(in_force(), before);
}

}  // namespace
}  // namespace pelmar::app
