/*
 * Gives the account command tests a shell on virtual time and a transfer that can end when
 * cancelled. FakeTask registers itself and hangs a hook on the shared clock; a caller that sleeps
 * on that clock runs the hook, which drops the registration once the cancel flag is set. The
 * fixture hands the same clock to the shell, so sleeps made there drive the fake.
 */
#include "app/shell/account_rig_support.h"

#include <variant>

#include "api/api_client.h"
#include "api/credential_store.h"
#include "shell/email_sign_in.h"

namespace pelmar::app::testing {

void HookedClock::sleep_for(core::Duration d) const {
  time_.sleep_for(d);
  if (hook_) hook_();
}

FakeTask::FakeTask(TaskRegistry& tasks, HookedClock& clock, Stops stops) : clock_(clock) {
  Refusable<TaskRegistration> registered = tasks.register_task("fake-task");
  if (auto* refusal = std::get_if<std::string>(&registered)) {
    ADD_FAILURE() << "register_task: " << *refusal;
    // cancel_ keeps the flag from its initializer, so cancelled() can still be called after a
    // refusal.
    return;
  }
  registration_.emplace(std::get<TaskRegistration>(std::move(registered)));
  cancel_ = registration_->cancel();
  if (stops == Stops::WhenCancelled) {
    clock_.set_sleep_hook([this] {
      // Runs again at later sleeps; resetting an empty registration_ does nothing.
      if (cancel_->is_cancelled()) registration_.reset();
    });
  }
}

void AccountCommandsTest::SetUp() {
  ShellRigOptions options;
  options.service_args = {"--account", std::string(kEmail) + ":" + std::string(kPassword)};
  options.clock = clock_;
  rig_ = ShellRig::start(std::move(options));
  ASSERT_NE(rig_, nullptr);
}

std::optional<std::string> AccountCommandsTest::stored_refresh_token() {
  return credentials().item(core::kDesktopCredentialService, core::kRefreshTokenUser);
}

std::optional<std::string> AccountCommandsTest::held_refresh_token() {
  return client().with_session([](const core::SignInState& s) { return s.refresh_token; });
}

void AccountCommandsTest::sign_in() {
  const CommandAnswer answer =
      login(state(), core::Json{{"email", kEmail}, {"password", kPassword}}.dump());
  ASSERT_TRUE(answer.ok()) << answer.text();
  admin().reset();
}

}  // namespace pelmar::app::testing
