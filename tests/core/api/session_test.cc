/*
 * Runs the sign-in session against a dev service and checks how long an access token is reused,
 * when it is refreshed and what is left after a refresh fails. The tests sign in through the
 * fixture, move the rig's clock instead of sleeping, ask for a token, and then compare the session
 * in memory with the auth file and the stored refresh token. The admin side counts refresh
 * requests, revokes tokens and injects faults into answers, so a test can tell a reused token from
 * a fetched one.
 */
#include "api/session.h"

#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/stored_auth.h"
#include "core/api/client_rig_support.h"
#include "support/wait_until.h"

namespace pelmar::core {
namespace {

using std::chrono::seconds;

constexpr std::string_view kRefresh = "POST /api/desktop/v1/auth/refresh";

class SessionTest : public testing::DevServiceClientTest {};

// The zero count shows that the refusal is decided locally: with no sign-in there is no refresh
// token to spend, so no refresh request goes out.
TEST_F(SessionTest, SignedOutAsksNothing) {
  EXPECT_FALSE(is_signed_in(client()));
  EXPECT_EQ(access_token(client(), nullptr).error(), CoreError::unauthenticated());
  EXPECT_EQ(admin().requests(kRefresh), 0u);
}

TEST_F(SessionTest, TokenIsReusedFor1079SecondsAndRefreshedAt1080) {
  sign_in();
  const std::string first = access_token(client(), nullptr).value();

  rig().clock().advance(seconds(1079));
  EXPECT_EQ(access_token(client(), nullptr).value(), first);
  EXPECT_EQ(admin().requests(kRefresh), 0u);

  // The clock now stands 1079 + 1 = 1080 seconds past the sign-in, and the limit is inclusive: at
  // exactly 1080 the old token is no longer handed out.
  rig().clock().advance(seconds(1));
  const std::string second = access_token(client(), nullptr).value();
  EXPECT_NE(second, first);
  EXPECT_EQ(admin().requests(kRefresh), 1u);
  // The rotated refresh token was saved.
  EXPECT_EQ(rig().stored_refresh_token(),
            client().with_session([](const SignInState& s) { return s.refresh_token; }));
}

TEST_F(SessionTest, FirstTokenAfterStartRefreshes) {
  sign_in();
  // The clock does not move here, so age cannot cause the refresh. The sign-in survives the
  // restart but the access token does not, and the first caller has to fetch a new one.
  rig().restart();
  EXPECT_TRUE(is_signed_in(client()));
  EXPECT_TRUE(access_token(client(), nullptr).ok());
  EXPECT_EQ(admin().requests(kRefresh), 1u);
}

TEST_F(SessionTest, ConcurrentCallersShareOneRefresh) {
  sign_in();
  rig().clock().advance(seconds(1080));
  // Each slot starts as an error, so a caller that never stored its result would fail the ok()
  // check below. The vector has its full size before the threads start, which keeps the references
  // they write through valid.
  std::vector<Result<std::string>> got(10, CoreError::other("not run"));
  {
    // The jthreads join when this block ends, so the slots are read only after all ten callers
    // have written theirs.
    std::vector<std::jthread> callers;
    for (auto& slot : got) {
      callers.emplace_back([&] { slot = access_token(client(), nullptr); });
    }
  }
  std::set<std::string> tokens;
  for (const auto& token : got) {
    ASSERT_TRUE(token.ok()) << token.error().debug();
    tokens.insert(*token);
  }
  // One distinct token and one request together show that the other nine callers took the result
  // of a single refresh instead of starting their own.
  EXPECT_EQ(tokens.size(), 1u);
  EXPECT_EQ(admin().requests(kRefresh), 1u);
}

TEST_F(SessionTest, RevokedRefreshForgetsTheSignIn) {
  sign_in();
  // Revoking happens at the service only. The client learns of it when the token reaches 1080
  // seconds and the refresh is refused.
  admin().post("/__dev/tokens/revoke-refresh", {{"email", kEmail}});
  rig().clock().advance(seconds(1080));

  EXPECT_EQ(access_token(client(), nullptr).error(), CoreError::unauthenticated());

  // The refused refresh has to clear the session, the auth file and the stored token alike. One
  // left behind could bring back a sign-in that the service no longer accepts.
  EXPECT_FALSE(is_signed_in(client()));
  EXPECT_EQ(current_user(client()), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(rig().auth_file()));
  EXPECT_EQ(rig().stored_refresh_token(), std::nullopt);
}

// The first case returns the same unauthenticated error as a revoked token, yet the sign-in must
// stay. The error value alone therefore does not tell a caller whether the session was dropped.
TEST_F(SessionTest, RefreshFailuresOtherThanRevocationKeepTheSignIn) {
  struct Case {
    std::string name;
    Json fault;
    CoreError want;
  };
  const Case cases[] = {
      {"401 SIGN_IN_REQUIRED",
       {{"status", 401}, {"body", {{"code", "SIGN_IN_REQUIRED"}}}},
       CoreError::unauthenticated()},
      {"server error",
       {{"status", 503}, {"body", {{"code", "MAINTENANCE"}}}},
       CoreError::api(503, "MAINTENANCE", "MAINTENANCE")},
  };
  sign_in();
  // The file is compared as raw text later, so even a rewrite that changes only formatting would
  // be noticed.
  const std::string auth_before = testing::read_file(rig().auth_file());
  const auto item_before = rig().stored_refresh_token();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json fault = c.fault;
    fault["method"] = "POST";
    fault["path"] = "/api/desktop/v1/auth/refresh";
    admin().add_fault(fault);
    // A failed refresh brings no new token, so the token is still over age in the second round.
    // Each fault has to be used up by one refresh, since the last call of the test adds none and
    // must succeed.
    rig().clock().advance(seconds(1080));

    EXPECT_EQ(access_token(client(), nullptr).error(), c.want);

    EXPECT_TRUE(is_signed_in(client()));
    EXPECT_TRUE(current_user(client()).has_value());
    EXPECT_EQ(testing::read_file(rig().auth_file()), auth_before);
    EXPECT_EQ(rig().stored_refresh_token(), item_before);
  }
  // Nothing was spent: the next call refreshes with the same refresh token.
  EXPECT_TRUE(access_token(client(), nullptr).ok());
}

TEST_F(SessionTest, UnreadableRefreshAnswerLeavesTheSessionAlone) {
  sign_in();
  const auto before = client().with_session([](const SignInState& s) { return s.refresh_token; });
  // The answer arrives but lacks its access token, so this covers a refresh that the service
  // answered and the client could not use.
  admin().add_fault({{"method", "POST"},
                     {"path", "/api/desktop/v1/auth/refresh"},
                     {"dropFields", {"accessToken"}}});
  rig().clock().advance(seconds(1080));

  const auto token = access_token(client(), nullptr);

  ASSERT_FALSE(token.ok());
  EXPECT_TRUE(token.error().text().starts_with(
      "unexpected response from /api/desktop/v1/auth/refresh: missing field `accessToken`"))
      << token.error().text();
  // The refresh token must not be replaced by part of a broken answer, so the session still holds
  // the one from before the call.
  EXPECT_EQ(client().with_session([](const SignInState& s) { return s.refresh_token; }), before);
}

TEST_F(SessionTest, RefreshAnswerReplacesTheUserOnlyWhenItCarriesOne) {
  // Equals the user in the last case below. That JSON has no subscription plan or storage, and
  // both must come out as nullopt rather than be kept from the previous user.
  const StoredUser other{.id = "u-9",
                         .email = "other@example.com",
                         .plan = "pro",
                         .subscription_plan = std::nullopt,
                         .storage = std::nullopt};
  struct Case {
    std::string name;
    Json fault;
    bool replaced;
  };
  const Case cases[] = {
      {"user left out", {{"dropFields", {"user"}}}, false},
      {"user null", {{"setFields", {{"user", nullptr}}}}, false},
      {"user given",
       {{"setFields",
         {{"user", {{"id", "u-9"}, {"email", "other@example.com"}, {"plan", "pro"}}}}}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Signing in again each round gives a fresh token and an own baseline user, so a user replaced
    // in one case cannot affect the next.
    sign_in();
    const auto signed_in_user = current_user(client());
    ASSERT_TRUE(signed_in_user.has_value());
    Json fault = c.fault;
    fault["method"] = "POST";
    fault["path"] = "/api/desktop/v1/auth/refresh";
    admin().add_fault(fault);
    rig().clock().advance(seconds(1080));

    ASSERT_TRUE(access_token(client(), nullptr).ok());

    // A missing user and a null user both mean keep the current one. Memory and auth file are
    // checked separately because a refresh updates both.
    const StoredUser want = c.replaced ? other : *signed_in_user;
    EXPECT_EQ(current_user(client()), want);
    EXPECT_EQ(read_auth_file(rig().auth_file()).value().user, want);
  }
}

TEST_F(SessionTest, TokenExchangesSendTheirBodiesWithTheDeviceName) {
  struct Case {
    std::string name;
    // The results are thrown away because only the request that was sent matters. The tokens and
    // the password are made up, so the service may well refuse them.
    std::function<void(ApiClient&)> call;
    std::string request;
    std::string want_body;
  };
  const Case cases[] = {
      {"refresh", [](ApiClient& c) { (void)request_token_refresh(c, "rt-1"); },
       "POST /api/desktop/v1/auth/refresh",
       R"({"deviceName":"pelmar on Linux","refreshToken":"rt-1"})"},
      {"e-mail sign-in", [](ApiClient& c) { (void)request_email_login(c, "a@b.c", "pw"); },
       "POST /api/desktop/v1/auth/login",
       R"({"deviceName":"pelmar on Linux","email":"a@b.c","password":"pw"})"},
      {"device-link sign-in", [](ApiClient& c) { (void)request_link_login(c, "pt-1"); },
       "POST /api/desktop/v1/auth/link/login",
       R"({"deviceName":"pelmar on Linux","pendingToken":"pt-1"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.call(client());
    const Json sent = admin().last_request(c.request);
    // The body is compared as text, which pins key order and spacing as well as the values.
    EXPECT_EQ(sent.value("body", ""), c.want_body);
    // A missing authorization entry falls back to null, so the check passes only if the exchange
    // carried no authorization value.
    EXPECT_EQ(sent.value("authorization", Json()), Json());
  }
}

TEST_F(SessionTest, SignOutKeepsTheServerAddress) {
  sign_in();
  const std::string address = server_url(client());
  clear_session(client());

  EXPECT_FALSE(is_signed_in(client()));
  EXPECT_EQ(current_user(client()), std::nullopt);
  EXPECT_EQ(server_url(client()), address);
  EXPECT_FALSE(std::filesystem::exists(rig().auth_file()));
  EXPECT_EQ(rig().stored_refresh_token(), std::nullopt);
  EXPECT_EQ(access_token(client(), nullptr).error(), CoreError::unauthenticated());
}

// The keyring can take its time (a locked collection, a prompt): nobody reading the
// session waits for it, and whatever order a save and a sign-out finish in, the stored
// sign-in ends up as the session in memory.
TEST_F(SessionTest, SavingTheSignInBlocksNoReaderAndEndsAsTheSession) {
  sign_in();
  const std::optional<std::string> old_refresh = rig().stored_refresh_token();
  rig().credentials().hold_writes(true);
  // This only performs the exchange. The session and the storage change in store_tokens, which is
  // why that step alone can run on a thread of its own.
  auto login = request_email_login(client(), kEmail, kPassword);
  ASSERT_TRUE(login.ok()) << login.error().debug();
  std::jthread saver([&] { store_tokens(client(), std::move(login).value()); });
  // The order of these locals matters on an early return. They are destroyed in reverse, so
  // release lifts the hold first, and only then are sign_out, reader and saver waited for;
  // otherwise a join could hang on a held write.
  std::future<std::pair<bool, Result<std::string>>> reader;
  std::jthread sign_out;
  // Lifted first on every way out, so no thread is left waiting on the keyring.
  struct Release {
    testing::MemoryCredentialStore& store;
    ~Release() { store.hold_writes(false); }
  } release{rig().credentials()};
  // Without this wait the reads could run before the save reaches the keyring, and the test would
  // pass without proving anything.
  ASSERT_TRUE(rig().credentials().wait_for_held_write(std::chrono::seconds(10)));

  reader = std::async(std::launch::async, [&] {
    return std::pair(is_signed_in(client()), access_token(client(), nullptr));
  });
  ASSERT_EQ(reader.wait_for(seconds(5)), std::future_status::ready)
      << "a reader waited for the keyring";
  const auto [signed_in, token] = reader.get();
  EXPECT_TRUE(signed_in);
  EXPECT_TRUE(token.ok());
  // The store still has the token of the first sign-in, which confirms that the reads above ran
  // while the new write was held.
  EXPECT_EQ(rig().stored_refresh_token(), old_refresh);

  // A sign-out while the save still waits: it wins, in memory and on disk.
  sign_out = std::jthread([&] { clear_session(client()); });
  // The hold is lifted only after the sign-out shows in memory. The older save then finishes late,
  // the order in which it could wrongly write the signed-out tokens back.
  EXPECT_TRUE(testing::wait_until([&] { return !is_signed_in(client()); }, seconds(10),
                                  "the sign-out to reach the session", std::chrono::milliseconds(1)));
  rig().credentials().hold_writes(false);
  saver.join();
  sign_out.join();

  EXPECT_FALSE(is_signed_in(client()));
  EXPECT_FALSE(std::filesystem::exists(rig().auth_file()));
  EXPECT_EQ(rig().stored_refresh_token(), std::nullopt);
}

}  // namespace
}  // namespace pelmar::core
