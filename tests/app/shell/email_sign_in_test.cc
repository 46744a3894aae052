/*
 * Checks signing in by email and signing out, with the wait for transfers that signing out begins
 * with. The first tests give stop_transfers_and_wait a registry and a clock of their own. The
 * fixture's tests go through login and logout, then compare what the service received with what
 * the client, the auth file and the credential store hold. A registered task makes login refuse at
 * once, while logout cancels it and goes on only when it has left the registry. Refusals must also
 * leave the account-change gate open, or no later sign-in could pass.
 */
#include "shell/email_sign_in.h"

#include <string>
#include <variant>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/session.h"
#include "app/shell/account_rig_support.h"
#include "base/json.h"
#include "support/temp_dir.h"

namespace pelmar::app {
namespace {

using testing::FakeTask;
using ::testing::HasSubstr;
using testing::HookedClock;
using testing::json_of;

constexpr std::string_view kLoginRequest = "POST /api/desktop/v1/auth/login";
constexpr std::string_view kLogoutRequest = "POST /api/desktop/v1/auth/logout";

TEST(StopTransfersAndWaitTest, EmptyRegistryReturnsAtOnce) {
  auto tasks = TaskRegistry::create();
  HookedClock clock;
  const core::MonoTime start = clock.now();
  EXPECT_EQ(stop_transfers_and_wait(*tasks, clock, kStopTransfersLimit), std::nullopt);
  // An unmoved clock shows that no wait was made on it before the empty registry was noticed.
  EXPECT_EQ(clock.now(), start);
}

TEST(StopTransfersAndWaitTest, WaitsUntilTheStoppedTaskLeaves) {
  auto tasks = TaskRegistry::create();
  HookedClock clock;
  // This task leaves only in reply to being cancelled, so the nullopt below needs both the request
  // to stop and the wait.
  FakeTask task(*tasks, clock, FakeTask::Stops::WhenCancelled);
  EXPECT_EQ(stop_transfers_and_wait(*tasks, clock, kStopTransfersLimit), std::nullopt);
  EXPECT_TRUE(task.cancelled());
  EXPECT_FALSE(task.registered());
  EXPECT_EQ(tasks->count(), 0u);
}

TEST(StopTransfersAndWaitTest, GivesUpAfterTheLimitWithTheTaskStillAsked) {
  auto tasks = TaskRegistry::create();
  HookedClock clock;
  FakeTask task(*tasks, clock, FakeTask::Stops::Never);
  const core::MonoTime start = clock.now();
  // The result is nullopt once the registry is empty, otherwise the text that logout passes on as
  // its answer.
  EXPECT_EQ(stop_transfers_and_wait(*tasks, clock, kStopTransfersLimit),
            std::string(kTransfersStillStopping));
  EXPECT_GE(clock.now() - start, kStopTransfersLimit);
  EXPECT_TRUE(task.cancelled());
  // Giving up does not drop the task: it stays registered, with its cancellation still standing.
  EXPECT_EQ(tasks->count(), 1u);
}

class EmailSignInTest : public testing::AccountCommandsTest {
 protected:
  // Builds the arguments through the JSON type, so quotes or non-ASCII characters in either value
  // are escaped properly.
  CommandAnswer login_with(std::string_view email, std::string_view password) {
    return login(state(), core::Json{{"email", email}, {"password", password}}.dump());
  }
};

TEST_F(EmailSignInTest, LoginTrimsTheAddressStoresTheSignInAndRefreshesTheAccount) {
  // A tab and a space stand in front, a no-break space and a plain space behind. U+00A0 is two
  // bytes in UTF-8, so trimming ASCII blanks alone would leave it on the address.
  const core::Json view = json_of(login_with("\t ada@example.com\u00a0 ", kPassword));

  EXPECT_EQ(admin().last_body(kLoginRequest), (core::Json{{"deviceName", "pelmar on Linux"},
                                                          {"email", "ada@example.com"},
                                                          {"password", kPassword}}));
  EXPECT_EQ(view["serverUrl"], server());
  EXPECT_EQ(view["loggedIn"], true);
  EXPECT_EQ(view["user"]["email"], "ada@example.com");
  // The storage figures come only from the account refresh.
  EXPECT_TRUE(view["user"]["storage"].is_object()) << view.dump();
  EXPECT_TRUE(view["credentialWarning"].is_null());
  // The refresh token lives in the credential store, not in the file.
  EXPECT_EQ(stored_refresh_token(), held_refresh_token());
  const core::Json auth = core::Json::parse(core::testing::read_file(auth_file()));
  EXPECT_TRUE(auth["refreshToken"].is_null());
  EXPECT_EQ(auth["user"]["email"], "ada@example.com");
}

TEST_F(EmailSignInTest, RefusedLoginAnswersTheServiceTextAndStoresNothing) {
  // An empty password is still a string, so it passes the argument check and goes to the service,
  // whose code and message make up the answer.
  const CommandAnswer answer = login_with(kEmail, "");
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.text(), "INVALID_CREDENTIALS: Invalid credentials");
  EXPECT_EQ(admin().last_body(kLoginRequest)["password"], "");
  EXPECT_FALSE(core::is_signed_in(client()));
  EXPECT_FALSE(std::filesystem::exists(auth_file()));
}

TEST_F(EmailSignInTest, LoginIsRefusedByTheGate) {
  {
    // The block ends the task's registration before the next refusal is tried. Unlike logout,
    // login leaves a running task alone, hence the check that it was not cancelled.
    FakeTask task(*state().tasks, clock(), FakeTask::Stops::Never);
    const CommandAnswer answer = login_with(kEmail, kPassword);
    EXPECT_FALSE(answer.ok());
    EXPECT_EQ(answer.text(), "Finish or stop active transfers before signing in.");
    EXPECT_FALSE(task.cancelled());
  }
  {
    // The guard inside the variant keeps the gate closed for as long as `held` lives, so it has to
    // be a named variable that outlasts the login call.
    auto held = state().tasks->begin_account_change();
    ASSERT_TRUE(std::holds_alternative<AccountChangeGuard>(held));
    const CommandAnswer answer = login_with(kEmail, kPassword);
    EXPECT_EQ(answer.text(), "An account change or update is already in progress.");
  }
  EXPECT_EQ(admin().requests(kLoginRequest), 0u);
  EXPECT_FALSE(core::is_signed_in(client()));
  // The refusals left the gate open.
  EXPECT_TRUE(login_with(kEmail, kPassword).ok());
}

TEST_F(EmailSignInTest, FailedAccountRefreshKeepsTheSignInAnswer) {
  // Only the account refresh after the login is made to fail. By then the service has accepted the
  // sign-in, so the answer still names the user and reports success.
  admin().add_fault({{"method", "GET"}, {"path", "/api/me"}, {"status", 500}});
  const core::Json view = json_of(login_with(kEmail, kPassword));
  EXPECT_EQ(view["loggedIn"], true);
  EXPECT_EQ(view["user"]["email"], "ada@example.com");
}

TEST_F(EmailSignInTest, LogoutSignsOutOnTheServiceAndForgetsEverything) {
  sign_in();
  // Copied before logging out, since the client no longer holds the token when the request body is
  // compared with it.
  const std::string token = *held_refresh_token();
  state().pending_links.put("ABCD", "pending-token");

  const core::Json view = json_of(logout(state(), "{}"));

  EXPECT_EQ(admin().last_body(kLogoutRequest), (core::Json{{"refreshToken", token}}));
  EXPECT_EQ(view, core::Json::parse(R"({"serverUrl":")" + server() +
                                    R"(","loggedIn":false,"user":null,"credentialWarning":null})"));
  EXPECT_FALSE(std::filesystem::exists(auth_file()));
  EXPECT_EQ(stored_refresh_token(), std::nullopt);
  EXPECT_EQ(state().pending_links.get("ABCD"), std::nullopt);
}

TEST_F(EmailSignInTest, LogoutSignedOutSendsNothingAndRemovesALeftoverSignIn) {
  // A file on disk does not make the client signed in. Logout therefore has no session to end on
  // the service and never sends this "old" token, but it still deletes the file.
  core::testing::put_file(auth_file(), R"({"serverUrl":null,"refreshToken":"old","user":null})",
                          0600);
  const core::Json view = json_of(logout(state(), "{}"));
  EXPECT_EQ(view["loggedIn"], false);
  EXPECT_EQ(admin().requests(kLogoutRequest), 0u);
  EXPECT_FALSE(std::filesystem::exists(auth_file()));
}

TEST_F(EmailSignInTest, LogoutSignsOutLocallyWhenTheServiceFails) {
  sign_in();
  // A fault takes the bare path, so substr(5) cuts "POST " (four letters and a space) off the
  // constant and leaves the text from the first slash on.
  admin().add_fault({{"path", std::string(kLogoutRequest.substr(5))}, {"status", 503}});
  const core::Json view = json_of(logout(state(), "{}"));
  EXPECT_EQ(view["loggedIn"], false);
  // One request means that logout did try the service and did not repeat the call after the 503.
  EXPECT_EQ(admin().requests(kLogoutRequest), 1u);
}

TEST_F(EmailSignInTest, LogoutWaitsForARunningTransferToStop) {
  sign_in();
  FakeTask task(*state().tasks, clock(), FakeTask::Stops::WhenCancelled);
  const core::Json view = json_of(logout(state(), "{}"));
  EXPECT_EQ(view["loggedIn"], false);
  EXPECT_TRUE(task.cancelled());
  EXPECT_FALSE(task.registered());
}

TEST_F(EmailSignInTest, LogoutGivesUpOnATransferThatDoesNotStop) {
  sign_in();
  state().pending_links.put("ABCD", "pending-token");
  FakeTask task(*state().tasks, clock(), FakeTask::Stops::Never);

  const CommandAnswer answer = logout(state(), "{}");

  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.text(), kTransfersStillStopping);
  EXPECT_TRUE(task.cancelled());
  // The wait comes before anything is given up, so a logout that times out leaves the session, the
  // pending link and the service as they were. Only the task has changed: it stays cancelled.
  EXPECT_TRUE(core::is_signed_in(client()));
  EXPECT_EQ(state().pending_links.get("ABCD"), "pending-token");
  EXPECT_EQ(admin().requests(kLogoutRequest), 0u);
  // The gate was released: another account change may run.
  EXPECT_TRUE(std::holds_alternative<AccountChangeGuard>(state().tasks->begin_account_change()));
}

TEST_F(EmailSignInTest, LoginArgumentsAreRequiredStrings) {
  const CommandAnswer missing = login(state(), R"({"email":"ada@example.com"})");
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.text(), HasSubstr("password"));
  // The number is not converted to a string; the error names the key at fault.
  const CommandAnswer wrong_type = login(state(), R"({"email":7,"password":"x"})");
  ASSERT_FALSE(wrong_type.ok());
  EXPECT_THAT(wrong_type.text(), HasSubstr("email"));
  // Both refusals come from reading the arguments, before any request is made.
  EXPECT_EQ(admin().requests(kLoginRequest), 0u);
}

}  // namespace
}  // namespace pelmar::app
