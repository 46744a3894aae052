#include "api/session.h"

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/stored_auth.h"
#include "core/api/client_rig_support.h"

namespace pelmar::core {
namespace {

using std::chrono::seconds;

constexpr std::string_view kRefresh = "POST /api/desktop/v1/auth/refresh";

class SessionTest : public testing::DevServiceClientTest {};

TEST_F(SessionTest, SignedOutAsksNothing) {
  EXPECT_FALSE(is_signed_in(client()));
  EXPECT_EQ(access_token(client()).error(), CoreError::unauthenticated());
  EXPECT_EQ(admin().requests(kRefresh), 0u);
}

TEST_F(SessionTest, TokenIsReusedFor1079SecondsAndRefreshedAt1080) {
  sign_in();
  const std::string first = access_token(client()).value();

  rig().clock().advance(seconds(1079));
  EXPECT_EQ(access_token(client()).value(), first);
  EXPECT_EQ(admin().requests(kRefresh), 0u);

  rig().clock().advance(seconds(1));
  const std::string second = access_token(client()).value();
  EXPECT_NE(second, first);
  EXPECT_EQ(admin().requests(kRefresh), 1u);
  // The rotated refresh token was saved.
  EXPECT_EQ(rig().stored_refresh_token(),
            client().with_session([](const SignInState& s) { return s.refresh_token; }));
}

TEST_F(SessionTest, FirstTokenAfterStartRefreshes) {
  sign_in();
  rig().restart();
  EXPECT_TRUE(is_signed_in(client()));
  EXPECT_TRUE(access_token(client()).ok());
  EXPECT_EQ(admin().requests(kRefresh), 1u);
}

TEST_F(SessionTest, ConcurrentCallersShareOneRefresh) {
  sign_in();
  rig().clock().advance(seconds(1080));
  std::vector<Result<std::string>> got(10, CoreError::other("not run"));
  {
    std::vector<std::jthread> callers;
    for (auto& slot : got) {
      callers.emplace_back([&] { slot = access_token(client()); });
    }
  }
  std::set<std::string> tokens;
  for (const auto& token : got) {
    ASSERT_TRUE(token.ok()) << token.error().debug();
    tokens.insert(*token);
  }
  EXPECT_EQ(tokens.size(), 1u);
  EXPECT_EQ(admin().requests(kRefresh), 1u);
}

TEST_F(SessionTest, RevokedRefreshForgetsTheSignIn) {
  sign_in();
  admin().post("/__dev/tokens/revoke-refresh", {{"email", kEmail}});
  rig().clock().advance(seconds(1080));

  EXPECT_EQ(access_token(client()).error(), CoreError::unauthenticated());

  EXPECT_FALSE(is_signed_in(client()));
  EXPECT_EQ(current_user(client()), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(rig().auth_file()));
  EXPECT_EQ(rig().stored_refresh_token(), std::nullopt);
}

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
  const std::string auth_before = testing::read_file(rig().auth_file());
  const auto item_before = rig().stored_refresh_token();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json fault = c.fault;
    fault["method"] = "POST";
    fault["path"] = "/api/desktop/v1/auth/refresh";
    admin().add_fault(fault);
    rig().clock().advance(seconds(1080));

    EXPECT_EQ(access_token(client()).error(), c.want);

    EXPECT_TRUE(is_signed_in(client()));
    EXPECT_TRUE(current_user(client()).has_value());
    EXPECT_EQ(testing::read_file(rig().auth_file()), auth_before);
    EXPECT_EQ(rig().stored_refresh_token(), item_before);
  }
  // Nothing was spent: the next call refreshes with the same refresh token.
  EXPECT_TRUE(access_token(client()).ok());
}

TEST_F(SessionTest, UnreadableRefreshAnswerLeavesTheSessionAlone) {
  sign_in();
  const auto before = client().with_session([](const SignInState& s) { return s.refresh_token; });
  admin().add_fault({{"method", "POST"},
                     {"path", "/api/desktop/v1/auth/refresh"},
                     {"dropFields", {"accessToken"}}});
  rig().clock().advance(seconds(1080));

  const auto token = access_token(client());

  ASSERT_FALSE(token.ok());
  EXPECT_TRUE(token.error().text().starts_with(
      "unexpected response from /api/desktop/v1/auth/refresh: missing field `accessToken`"))
      << token.error().text();
  EXPECT_EQ(client().with_session([](const SignInState& s) { return s.refresh_token; }), before);
}

TEST_F(SessionTest, RefreshAnswerReplacesTheUserOnlyWhenItCarriesOne) {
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
    sign_in();
    const auto signed_in_user = current_user(client());
    ASSERT_TRUE(signed_in_user.has_value());
    Json fault = c.fault;
    fault["method"] = "POST";
    fault["path"] = "/api/desktop/v1/auth/refresh";
    admin().add_fault(fault);
    rig().clock().advance(seconds(1080));

    ASSERT_TRUE(access_token(client()).ok());

    const StoredUser want = c.replaced ? other : *signed_in_user;
    EXPECT_EQ(current_user(client()), want);
    EXPECT_EQ(read_auth_file(rig().auth_file()).value().user, want);
  }
}

TEST_F(SessionTest, TokenExchangesSendTheirBodiesWithTheDeviceName) {
  struct Case {
    std::string name;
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
    EXPECT_EQ(sent.value("body", ""), c.want_body);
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
  EXPECT_EQ(access_token(client()).error(), CoreError::unauthenticated());
}

}  // namespace
}  // namespace pelmar::core
