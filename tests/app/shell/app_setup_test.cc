#include "shell/app_setup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "support/memory_credential_store.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "shell_rig_support.h"

namespace pelmar::app {
namespace {

using core::testing::put_file;
using core::testing::ScopedEnv;
using core::testing::TempDir;

TEST(AppSetupTest, ConfigDirFollowsTheEnvironment) {
  TempDir home;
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
    ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
    const auto dir = app_config_dir();
    ASSERT_TRUE(dir) << dir.error().debug();
    EXPECT_EQ(*dir, c.want);
  }
}

class SetupAppTest : public ::testing::Test {
 protected:
  core::Result<std::unique_ptr<AppState>> setup(const std::filesystem::path& config_dir) {
    AppSetupOptions options;
    options.config_dir = config_dir;
    options.environment.credentials = std::make_shared<core::testing::MemoryCredentialStore>();
    options.register_scheme = false;
    return setup_app(host_, std::move(options));
  }

  TempDir dir_;
  std::shared_ptr<testing::RecordingShellHost> host_ = std::make_shared<testing::RecordingShellHost>();
};

TEST_F(SetupAppTest, BuildsTheStateAndCreatesTheConfigDir) {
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
  EXPECT_TRUE(setup(config));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(SetupAppTest, AConfigDirThatCannotBeCreatedIsReportedOnceAndStartUpGoesOn) {
  put_file(dir_ / "file", "", 0600);
  const auto config = dir_ / "file/config";
  ::testing::internal::CaptureStderr();
  auto state = setup(config);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[pelmar] could not create config dir " + config.string() +
                ": Not a directory (os error 20)\n");
  EXPECT_TRUE(state);
}

}  // namespace
}  // namespace pelmar::app
