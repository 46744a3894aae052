/*
 * Checks what account_status answers and leaves behind when signed out, after a refresh from the
 * service, when the refresh fails or lacks fields, and when the sign-in was revoked. Several tests
 * sign in, plant a user record in the session and then ask, so the answer shows which values were
 * held and which the service sent. Faults and the revocation are set on the development service
 * before the call. The last test goes through the shell's dispatcher instead of calling the
 * command directly.
 */
#include "shell/account_status.h"

#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "api/session.h"
#include "app/shell/account_rig_support.h"
#include "app/shell/shell_rig_support.h"
#include "base/json.h"
#include "support/temp_dir.h"

namespace pelmar::app {
namespace {

using std::chrono::seconds;

constexpr std::string_view kAccountRequest = "GET /api/me";

class AccountStatusTest : public testing::AccountCommandsTest {
 protected:
  core::Json status_view() { return testing::json_of(account_status(state(), "{}")); }
  // Overwrites the record that the sign-in left, so that held values can be told from the
  // service's.
  void hold_user(core::StoredUser user) {
    client().with_session([&](core::SignInState& session) { session.user = std::move(user); });
  }
};

TEST_F(AccountStatusTest, SignedOutAsksNothing) {
  const core::Json view = status_view();
  EXPECT_EQ(view["loggedIn"], false);
  EXPECT_TRUE(view["user"].is_null());
  EXPECT_EQ(view["serverUrl"], server());
  // No request at all: the signed-out answer comes from local state.
  EXPECT_EQ(admin().requests(kAccountRequest), 0u);
}

TEST_F(AccountStatusTest, RefreshStoresTheAccountAndSavesIt) {
  sign_in();
  // Both values are stale, so an answer taken from the held record fails the email check below.
  hold_user(core::StoredUser{.email = "old@example.com", .subscription_plan = "old-plan"});

  const core::Json view = status_view();

  EXPECT_EQ(admin().requests(kAccountRequest), 1u);
  const core::Json& user = view["user"];
  EXPECT_EQ(user["email"], kEmail);
  EXPECT_TRUE(user["id"].is_string());
  EXPECT_EQ(user["storage"]["usedBytes"], "0");
  const core::Json saved = core::Json::parse(core::testing::read_file(auth_file()));
  // The file must hold the same merged record that was answered, but not the refresh token.
  EXPECT_EQ(saved["user"], user);
  EXPECT_TRUE(saved["refreshToken"].is_null());
}

TEST_F(AccountStatusTest, MissingFieldsMergeWithTheHeldRecord) {
  sign_in();
  hold_user(core::StoredUser{.id = "held-id",
                             .email = "held@example.com",
                             .plan = "held-plan",
                             .subscription_plan = "held-sub",
                             .storage = core::StoredStorage{.used_bytes = "9"}});
  admin().add_fault({{"path", "/api/me"},
                     {"dropFields", {"user.id", "user.subscriptionPlan", "user.capacityBytes"}}});

  const core::Json user = status_view()["user"];

  // id, email and plan fall back to the record held; the others do not.
  EXPECT_EQ(user["id"], "held-id");
  // The email was not dropped, so the service's value wins over the held one.
  EXPECT_EQ(user["email"], kEmail);
  EXPECT_TRUE(user["subscriptionPlan"].is_null());
  // Losing capacityBytes alone empties the whole storage object; the held usedBytes of "9" does
  // not fill in.
  EXPECT_TRUE(user["storage"].is_null());
}

TEST_F(AccountStatusTest, FailuresOfTheRefreshAreNotReported) {
  sign_in();
  const core::StoredUser held{.email = "held@example.com"};
  struct Case {
    const char* name;
    core::Json fault;
  };
  const Case cases[] = {
      {"service error", {{"path", "/api/me"}, {"status", 503}}},
      {"no identity or plan",
       {{"path", "/api/me"}, {"body", {{"user", {{"id", "x"}}}}}, {"status", 200}}},
      {"not JSON", {{"path", "/api/me"}, {"malformed", true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Planted anew each round, so nothing an earlier case left in the session decides a later one.
    hold_user(held);
    admin().add_fault(c.fault);
    const core::Json view = status_view();
    EXPECT_EQ(view["loggedIn"], true);
    EXPECT_EQ(view["user"]["email"], "held@example.com");
    // The held record has no storage, while a full answer from the service would have brought
    // usedBytes "0".
    EXPECT_TRUE(view["user"]["storage"].is_null());
  }
}

TEST_F(AccountStatusTest, RevokedSignInShowsSignedOut) {
  sign_in();
  admin().post("/__dev/tokens/revoke-refresh", {{"email", kEmail}});
  // The held access token is old enough to need a refresh, which is refused.
  clock().advance(seconds(1080));

  const core::Json view = status_view();

  EXPECT_EQ(view["loggedIn"], false);
  EXPECT_TRUE(view["user"].is_null());
  // A refused refresh also removes the saved sign-in, not just the one in memory.
  EXPECT_FALSE(std::filesystem::exists(auth_file()));
}

// Through the dispatcher, as the page calls them.
TEST(AccountCommandsDispatchTest, SignInStatusAndSignOut) {
  auto rig = testing::ShellRig::start(
      {.with_service = true, .service_args = {"--account", "ada@example.com:pw"}});
  ASSERT_NE(rig, nullptr);

  const CommandAnswer login = rig->call("login", R"({"email":"ada@example.com","password":"pw"})");
  ASSERT_TRUE(login.ok()) << login.text();
  EXPECT_EQ(core::Json::parse(login.text())["loggedIn"], true);

  const CommandAnswer status = rig->call("account_status");
  ASSERT_TRUE(status.ok()) << status.text();
  EXPECT_EQ(core::Json::parse(status.text())["user"]["email"], "ada@example.com");
  // Both commands must give the same text, byte for byte.
  EXPECT_EQ(rig->call("get_config").text(), status.text());

  const CommandAnswer logout = rig->call("logout");
  ASSERT_TRUE(logout.ok()) << logout.text();
  EXPECT_EQ(core::Json::parse(logout.text())["loggedIn"], false);
}

}  // namespace
}  // namespace pelmar::app
