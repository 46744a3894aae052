#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "api/session.h"
#include "app/shell/account_rig_support.h"
#include "app/shell/shell_rig_support.h"
#include "base/json.h"
#include "shell/task_registry.h"
#include "support/fake_env.h"
#include "support/temp_dir.h"
#include "update/update_operations.h"

namespace pelmar::app {
namespace {

using core::Json;

constexpr const char* kChangeRunning = "An account change or update is already in progress.";
constexpr const char* kTransferRefused =
    "An account change or update is in progress. Wait before starting a transfer.";

// While one account change holds the gate, every other command that takes it and every
// transfer start is refused with its own text, and nothing else happens: no request to
// the service, no task, no change to the sign-in or the server address, and the holder
// keeps the gate.
class AccountChangeGateTest : public testing::AccountCommandsTest {
 protected:
  void SetUp() override {
    AccountCommandsTest::SetUp();
    sign_in();
    core::testing::put_file(files_ / "note.txt", "x", 0644);
    core::testing::put_file(files_ / "pelmar.AppImage", "old", 0755);
    // An installation that may update itself, so the install gets as far as the gate.
    auto self = std::make_shared<update::SelfUpdate>();
    self->install = update::InstallFamilyInputs{
        .package_kind = update::PackageKind::AppImage,
        .env = core::testing::fake_env({{"APPIMAGE", (files_ / "pelmar.AppImage").string()}}),
        .marker_path = files_ / "install-family.json",
    };
    self->updater.endpoint = server() + "/desktop/updater.json";
    self->wait_for_restart = [] {};
    state().self_update = self;
  }

  bool gate_open() {
    auto gate = state().tasks->begin_account_change();
    return std::holds_alternative<AccountChangeGuard>(gate);
  }

  core::testing::TempDir files_;
};

TEST_F(AccountChangeGateTest, EveryGatedCommandIsRefusedWithItsTextAndChangesNothing) {
  struct Case {
    const char* command;
    Json args;
    const char* want;
  };
  const std::string folder = files_.path().string();
  const std::string note = (files_ / "note.txt").string();
  const Case cases[] = {
      {"login", {{"email", kEmail}, {"password", kPassword}}, kChangeRunning},
      {"logout", Json::object(), kChangeRunning},
      {"account_status", Json::object(), kChangeRunning},
      {"set_server_url", {{"url", "https://files.example.net"}}, kChangeRunning},
      {"link_start", Json::object(), kChangeRunning},
      {"link_poll", {{"code", "ABCD-EFGH"}}, kChangeRunning},
      {"install_update", Json::object(), kChangeRunning},
      {"start_upload", {{"job", {{"paths", {note}}}}}, kTransferRefused},
      {"start_download", {{"downloadId", "d"}, {"destDir", folder}}, kTransferRefused},
      {"start_incoming", {{"job", {{"destDir", folder}}}}, kTransferRefused},
      {"start_watch", {{"job", {{"folder", folder}}}}, kTransferRefused},
  };
  // A transfer runs: an ungated sign-out or server change would stop it, and a sign-in
  // would name it instead of the gate.
  auto running = state().tasks->register_task("running");
  ASSERT_TRUE(std::holds_alternative<TaskRegistration>(running));
  std::optional<AccountChangeGuard> held;
  {
    auto gate = state().tasks->begin_account_change();
    ASSERT_TRUE(std::holds_alternative<AccountChangeGuard>(gate));
    held.emplace(std::get<AccountChangeGuard>(std::move(gate)));
  }
  // The gate's text wins over a duplicate id too.
  EXPECT_EQ(std::get<std::string>(state().tasks->register_task("running")), kTransferRefused);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const CommandAnswer answer = rig().call(c.command, c.args.dump());
    EXPECT_FALSE(answer.ok());
    EXPECT_EQ(answer.text(), c.want);
    EXPECT_EQ(state().tasks->count(), 1u);
    EXPECT_FALSE(gate_open());
  }
  EXPECT_FALSE(std::get<TaskRegistration>(running).cancel()->is_cancelled());
  EXPECT_EQ(admin().get("/__dev/stats")["requests"], Json::object());
  EXPECT_TRUE(rig().host().progress_payloads().empty());
  EXPECT_TRUE(core::is_signed_in(client()));
  EXPECT_EQ(core::server_url(client()), server());
  // Reading the configuration takes no gate.
  EXPECT_TRUE(rig().call("get_config").ok());

  // Released, the gate admits the next change.
  held.reset();
  EXPECT_TRUE(gate_open());
}

}  // namespace
}  // namespace pelmar::app
