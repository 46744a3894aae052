/*
 * Covers three guards: a wait that a cancel flag can end early, a check that the client's session
 * still belongs to the expected server and user, and the rule for folder names. The waits run on a
 * manual clock, so their length is read from that clock. The account check reuses one client and
 * rewrites its session for each row.
 */
#include "live/session_checks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "api/session.h"
#include "support/memory_credential_store.h"
#include "support/temp_dir.h"

namespace pelmar::core {
namespace {

using namespace std::chrono_literals;

TEST(WaitFlagOrDeadlineTest, EndsWithTheDurationOrTheFlag) {
  ManualClock clock;
  CancelFlag flag;
  const MonoTime start = clock.now();
  // A zero wait with the flag unset succeeds without moving the clock.
  EXPECT_TRUE(wait_flag_or_deadline(clock, 0s, flag));
  EXPECT_EQ(clock.now(), start);
  EXPECT_TRUE(wait_flag_or_deadline(clock, 3s, flag));
  EXPECT_GE(clock.now() - start, 3s);
  // The wait may overrun by up to one 100 ms period, so 3 s may end anywhere from 3.0 to 3.1 s.
  EXPECT_LE(clock.now() - start, 3s + 100ms);

  flag.cancel();
  const MonoTime before = clock.now();
  // The flag wins over a deadline that has already passed: the same zero wait that succeeded above
  // now reports Cancelled.
  const Status cancelled = wait_flag_or_deadline(clock, 0s, flag);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is(CoreError::Kind::Cancelled));
  EXPECT_EQ(clock.now(), before);
}

TEST(WaitFlagOrDeadlineTest, AFlagSetDuringTheWaitIsSeenWithinOnePeriod) {
  // Sleeps through a clock that sets the flag once 250 ms have passed.
  class FlaggingClock final : public Clock {
   public:
    explicit FlaggingClock(CancelFlag& flag) : flag_(flag) {}
    MonoTime now() const override { return inner_.now(); }
    WallTime wall_now() const override { return inner_.wall_now(); }
    void sleep_for(Duration d) const override {
      inner_.sleep_for(d);
      // The flag is set only after the inner sleep returns, as if cancelled while the waiter
      // slept. With 100 ms sleeps that happens at 300 ms, the first wake-up past 250.
      if (inner_.now() - start_ >= 250ms) flag_.cancel();
    }
    bool wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Duration d,
                  const std::function<bool()>& ready) const override {
      return inner_.wait_for(cv, lock, d, ready);
    }
    ManualClock inner_;
    // Members are initialised in declaration order, so inner_ must stay above start_, which reads
    // it.
    MonoTime start_ = inner_.now();
    CancelFlag& flag_;
  };
  CancelFlag flag;
  FlaggingClock clock(flag);
  const Status waited = wait_flag_or_deadline(clock, 3s, flag);
  ASSERT_FALSE(waited);
  EXPECT_TRUE(waited.error().is(CoreError::Kind::Cancelled));
  // One unbroken 3 s sleep would also end in Cancelled, but far past this bound.
  EXPECT_LE(clock.now() - clock.start_, 300ms);
}

TEST(EnsureSameAccountTest, RefusesEveryChangeOfServerUserOrSignIn) {
  testing::TempDir config;
  auto storage = std::make_shared<AuthStorage>();
  storage->config_dir = config.path();
  auto made = new_api_client(
      storage, ApiClientEnvironment{.credentials =
                                        std::make_shared<testing::MemoryCredentialStore>()});
  ASSERT_TRUE(made);
  ApiClient& client = **made;
  const std::string origin = server_url(client);

  struct Case {
    const char* name;
    std::string origin;
    std::optional<std::string> refresh_token;
    std::optional<std::string> user_id;
    bool ok;
  };
  // Origins must match exactly: one trailing slash makes another server. A missing refresh token
  // counts as signed out even though the user id still matches.
  const Case cases[] = {
      {"same account", origin, "refresh", "u1", true},
      {"other server", origin + "/", "refresh", "u1", false},
      {"other user", origin, "refresh", "u2", false},
      {"user without id", origin, "refresh", std::nullopt, false},
      {"signed out", origin, std::nullopt, "u1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both fields are overwritten for each row, so nothing carries over from the row before.
    client.with_session([&](SignInState& session) {
      session.refresh_token = c.refresh_token;
      session.user = StoredUser{.id = c.user_id};
    });
    const Status checked = ensure_same_account(client, c.origin, "u1");
    EXPECT_EQ(static_cast<bool>(checked), c.ok);
    if (!checked) {
      EXPECT_TRUE(checked.error().is(CoreError::Kind::Unauthenticated));
    }
  }
}

TEST(IsSafeFolderNameTest, TakesLettersDigitsAndUnderscoresButNoDeviceName) {
  struct Case {
    std::string name;
    bool safe;
  };
  // The length limit lies between 160 and 161. Windows device names are refused in any case, but
  // only as whole names: COM9 is reserved, while COM0 and CON1 are not.
  const Case cases[] = {
      {"", false},           {std::string(161, 'a'), false}, {"a-b", false},
      {"a.b", false},        {"con", false},                 {"Lpt1", false},
      {"has space", false},  {"NUL", false},                 {"COM9", false},
      {"COM0", true},        {"CON1", true},                 {"Photos_1", true},
      {std::string(160, 'a'), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_safe_folder_name(c.name), c.safe);
  }
}

}  // namespace
}  // namespace pelmar::core
