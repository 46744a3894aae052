/*
 * Checks where the config directory lies and how start-up copes when a side step fails. The first
 * test varies the environment and calls app_config_dir alone; the fixture's tests pass a directory
 * to setup_app, with a recording host and credentials in memory. They capture standard error
 * around each call and compare it whole, so an extra or repeated line fails them as surely as a
 * missing one.
 */
#include "shell/app_setup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "app/shell/launch_record_support.h"
#include "shell_rig_support.h"
#include "support/memory_credential_store.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace pelmar::app {
namespace {

using core::testing::put_file;
using core::testing::ScopedEnv;
using core::testing::TempDir;

TEST(AppSetupTest, ConfigDirFollowsTheEnvironment) {
  TempDir home;
  // Both fallback cases build on HOME, so it points at a temporary directory with a known path.
  ScopedEnv home_env("HOME", home.path().c_str());
  struct Case {
    const char* name;
    const char* xdg;
    std::filesystem::path want;
  };
  const Case cases[] = {
      {"XDG_CONFIG_HOME", "/srv/conf", "/srv/conf/com.pelmar.desktop"},
      {"unset", nullptr, home / ".config/com.pelmar.desktop"},
      {"relative is ignored", "conf", home / ".config/com.pelmar.desktop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A null value stands for the variable being unset; it lasts for this round only.
    ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
    const auto dir = app_config_dir();
    ASSERT_TRUE(dir) << dir.error().debug();
    EXPECT_EQ(*dir, c.want);
  }
}

class SetupAppTest : public ::testing::Test {
 protected:
  core::Result<std::unique_ptr<AppState>> setup(const std::filesystem::path& config_dir,
                                                bool register_scheme = false) {
    AppSetupOptions options;
    options.config_dir = config_dir;
    options.environment.credentials = std::make_shared<core::testing::MemoryCredentialStore>();
    // Off unless asked for, so the other tests' standard error holds no warning from the
    // registration.
    options.register_scheme = register_scheme;
    return setup_app(host_, std::move(options));
  }

  TempDir dir_;
  std::shared_ptr<testing::RecordingShellHost> host_ = std::make_shared<testing::RecordingShellHost>();
};

TEST_F(SetupAppTest, BuildsTheStateAndCreatesTheConfigDir) {
  // Three levels that do not exist yet: the missing parents must be created too.
  const auto config = dir_ / "a/b/config";
  ::testing::internal::CaptureStderr();
  auto state = setup(config);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(state) << state.error().debug();
  EXPECT_TRUE(std::filesystem::is_directory(config));
  EXPECT_EQ((*state)->client->storage().config_dir, config);
  EXPECT_EQ((*state)->tasks->count(), 0u);
  EXPECT_EQ((*state)->host, host_);

  // An existing directory is no error and prints nothing.
  ::testing::internal::CaptureStderr();
  // The first state is still alive here, so this is a second set-up over a directory in use.
  EXPECT_TRUE(setup(config));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(SetupAppTest, AConfigDirThatCannotBeCreatedIsReportedOnceAndStartUpGoesOn) {
  // A regular file as the parent makes creation fail with ENOTDIR (20), even for root, whom
  // permission bits would not stop.
  put_file(dir_ / "file", "", 0600);
  const auto config = dir_ / "file/config";
  ::testing::internal::CaptureStderr();
  auto state = setup(config);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[pelmar] could not create config dir " + config.string() +
                ": Not a directory (os error 20)\n");
  EXPECT_TRUE(state);
}

// The scheme's registration runs the desktop's tools beside the start-up; when it fails,
// the program goes on and says what failed.
TEST_F(SetupAppTest, AFailedSchemeRegistrationIsAWarningAndStartUpGoesOn) {
  const testing::StandInPath programs;  // empty: update-desktop-database cannot start
  // Keeps the desktop's data directory inside the temporary one, away from the user's own.
  const ScopedEnv data("XDG_DATA_HOME", (dir_ / "data").c_str());
  ::testing::internal::CaptureStderr();
  auto state = setup(dir_ / "config", /*register_scheme=*/true);
  // The warning comes from a worker that may outlast setup; without this join the capture could
  // end before the line is written.
  host_->join_workers();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[pelmar] could not register the pelmar link scheme with the desktop: "
            "io error: No such file or directory (os error 2)\n");
  EXPECT_TRUE(state);
}

}  // namespace
}  // namespace pelmar::app
