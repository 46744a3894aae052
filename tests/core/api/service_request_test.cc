/*
 * Checks what happens to one request to the service, from the sent header and body to the error a
 * caller gets. The first tests call the helpers directly with tables: error bodies, Retry-After
 * delays, unexpected answers and the diagnostic line. The later ones plant a fault through
 * admin(), send a real request through a client rig and inspect the answer or the state it left
 * behind. A fault must therefore be planted before the request it is meant for. The upload
 * back-off is state shared within one client, which is why some tests build a rig of their own.
 */
#include "api/service_request.h"

#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/session.h"
#include "core/api/client_rig_support.h"
#include "settings/transfer_limits.h"
#include "support/wait_until.h"
#include "support/scoped_env.h"

namespace pelmar::core {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The code comes from the first key that holds a string, so the number in
// {"code":5,"error":"BOOM"} is passed over and BOOM is used. Once a string is found the search
// ends, even if it is blank: a blank code becomes HTTP_ plus the status, and a blank message
// becomes the code.
TEST(ApiErrorFromBodyTest, ReadsCodeAndMessageFromTheFirstStringKeys) {
  struct Case {
    std::string name;
    std::uint16_t status;
    std::string body;
    CoreError want;
  };
  // The body must be one JSON object with nothing but white space after it; otherwise it counts as
  // having no code at all. The unauthenticated error needs both the status 401 and
  // SIGN_IN_REQUIRED, under code or error. Either one alone stays an ordinary API error, so the
  // 403 row must not turn into a sign-out.
  const Case cases[] = {
      {"code and message", 409, R"({"code":"TRANSFER_CLOSED","message":"Closed."})",
       CoreError::api(409, "TRANSFER_CLOSED", "Closed.")},
      {"blank code string falls back, message kept", 500,
       R"({"code":" \u00a0","message":"Server broke"})",
       CoreError::api(500, "HTTP_500", "Server broke")},
      {"numeric code skipped, error string is code and message", 500,
       R"({"code":5,"error":"BOOM"})", CoreError::api(500, "BOOM", "BOOM")},
      {"later aliases", 400, R"({"errorCode":"E1","error_description":"desc"})",
       CoreError::api(400, "E1", "desc")},
      {"error_code alias", 400, R"({"error_code":"E2"})", CoreError::api(400, "E2", "E2")},
      {"code taken untrimmed", 400, R"({"code":" X "})", CoreError::api(400, " X ", " X ")},
      {"first message string blank: the code, not a later key", 400,
       R"({"code":"C","message":"","error_description":"later"})", CoreError::api(400, "C", "C")},
      {"html body", 500, "<html><body>Bad gateway</body></html>",
       CoreError::api(500, "HTTP_500", "HTTP_500")},
      {"json that is not an object", 502, R"(["code","X"])",
       CoreError::api(502, "HTTP_502", "HTTP_502")},
      {"object followed by text", 400, R"({"code":"C"} trailing)",
       CoreError::api(400, "HTTP_400", "HTTP_400")},
      {"object followed by white space", 400, "{\"code\":\"C\"}\n ", CoreError::api(400, "C", "C")},
      {"empty body", 503, "", CoreError::api(503, "HTTP_503", "HTTP_503")},
      {"401 SIGN_IN_REQUIRED", 401, R"({"code":"SIGN_IN_REQUIRED","message":"Sign in."})",
       CoreError::unauthenticated()},
      {"401 with another code", 401, R"({"code":"INVALID_REFRESH_TOKEN"})",
       CoreError::api(401, "INVALID_REFRESH_TOKEN", "INVALID_REFRESH_TOKEN")},
      {"401 SIGN_IN_REQUIRED only as error", 401, R"({"error":"SIGN_IN_REQUIRED"})",
       CoreError::unauthenticated()},
      {"403 SIGN_IN_REQUIRED", 403, R"({"code":"SIGN_IN_REQUIRED"})",
       CoreError::api(403, "SIGN_IN_REQUIRED", "SIGN_IN_REQUIRED")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(api_error_from_body(c.status, c.body), c.want);
  }
}

// A usable header wins, then a usable body figure, then 60 seconds, and the result is held between
// 1 and 3600 seconds. A header that cannot be read is not an error; it just passes the choice on
// to the body.
TEST(RetryAfterDelayTest, HeaderThenBodyThenDefaultClamped) {
  // ManualClock's start, 2024-01-01T00:00:00Z, a Monday.
  const WallTime now = ManualClock::kWallStart;
  // The current time is part of the row because a date header is turned into a delay by
  // subtracting it, and two rows need a time between whole seconds.
  struct Case {
    std::string name;
    std::optional<std::string> header;
    std::string body;
    WallTime now;
    Duration want;
  };
  // With the clock at 00:00:00.250, a date of 00:00:10 gives 9750 ms, so the fraction is not
  // rounded away. With the clock at .500, a date of 00:00:01 leaves 500 ms, which is raised to 1
  // second. A run of digits too long for an integer still counts as a figure and meets the
  // ceiling. A no-break space after the 2 is not trimmed as a blank is, so that header is junk and
  // the body's 5 applies.
  const Case cases[] = {
      {"zero seconds", "0", "", now, seconds(1)},
      {"above the ceiling", "7200", "", now, seconds(3600)},
      {"digits beyond any integer", "99999999999999999999999", "", now, seconds(3600)},
      {"blanks around the figure", " \t20 ", "", now, seconds(20)},
      {"body only", std::nullopt, R"({"retryAfterSeconds":12})", now, seconds(12)},
      {"nothing announced", std::nullopt, "", now, seconds(60)},
      {"body not usable", std::nullopt, R"({"retryAfterSeconds":-3})", now, seconds(60)},
      {"body fraction not usable", std::nullopt, R"({"retryAfterSeconds":2.5})", now, seconds(60)},
      {"junk header, body counts", "soon", R"({"retryAfterSeconds":5})", now, seconds(5)},
      {"signed figure is junk", "-5", R"({"retryAfterSeconds":5})", now, seconds(5)},
      {"header wins over body", "20", R"({"retryAfterSeconds":5})", now, seconds(20)},
      {"header with a non-ASCII byte", "2\xc2\xa0", R"({"retryAfterSeconds":5})", now, seconds(5)},
      {"imf-fixdate", "Mon, 01 Jan 2024 00:01:30 GMT", "", now, seconds(90)},
      {"rfc 850 date", "Monday, 01-Jan-24 00:01:30 GMT", "", now, seconds(90)},
      {"asctime date", "Mon Jan  1 00:01:30 2024", "", now, seconds(90)},
      {"date keeps the fraction", "Mon, 01 Jan 2024 00:00:10 GMT", "", now + milliseconds(250),
       milliseconds(9750)},
      {"date less than a second ahead", "Mon, 01 Jan 2024 00:00:01 GMT", "",
       now + milliseconds(500), seconds(1)},
      {"date in the past", "Sun, 31 Dec 2023 23:00:00 GMT", "", now, seconds(1)},
      {"far-future date", "Fri, 31 Dec 9999 23:59:59 GMT", "", now, seconds(3600)},
      {"wrong weekday is no date", "Tue, 01 Jan 2024 00:01:30 GMT", R"({"retryAfterSeconds":7})",
       now, seconds(7)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(retry_after_delay(c.header, c.body, c.now), c.want);
  }
}

TEST(UnexpectedResponseTest, BodyExcerptOnlyForAnswersWithoutSecrets) {
  // "é" takes bytes 299 and 300, so the cut at 300 leaves half of it.
  const std::string body = std::string(299, 'a') + "\xc3\xa9" + "tail";
  // The cut counts bytes, not characters. The lone first byte left of the split character is
  // written as U+FFFD, the bytes EF BF BD, so the error text stays valid UTF-8, and "tail" is
  // gone.
  EXPECT_EQ(
      unexpected_response("/api/x", "missing field `id` at line 1 column 2", body, false).text(),
      "unexpected response from /api/x: missing field `id` at line 1 column 2 (body: " +
          std::string(299, 'a') + "\xef\xbf\xbd)");
  // The final argument, true here, marks an answer that may hold secrets. The excerpt is then left
  // out entirely, not masked, so the refresh token in this body cannot reach the error text.
  EXPECT_EQ(unexpected_response("/api/desktop/v1/auth/login", "missing field `accessToken`",
                                R"({"refreshToken":"rt_secret"})", true),
            CoreError::other("unexpected response from /api/desktop/v1/auth/login: missing "
                             "field `accessToken`"));
}

// The output is compared as a whole string, so the key order, the closing newline and the absence
// of further output are all part of the check.
TEST(ControlDiagnosticTest, OneSortedLineOnlyWhenTheVariableIsExactlyOne) {
  struct Case {
    std::string name;
    const char* variable;
    std::string segment;
    std::string want;
  };
  // The variable must be exactly "1"; even "1 " keeps the log silent. A segment that is not a
  // known operation is logged as "other", which keeps the cursor value in the query out of the
  // line.
  const Case cases[] = {
      {"known operation", "1", "refresh",
       R"({"durationMs":1234,"operation":"refresh","status":200,)"
       R"("type":"pelmar-control-diagnostic","version":1})"
       "\n"},
      {"segment with a query", "1", "incoming?cursor=abc",
       R"({"durationMs":1234,"operation":"other","status":200,)"
       R"("type":"pelmar-control-diagnostic","version":1})"
       "\n"},
      {"unknown segment", "1", "me",
       R"({"durationMs":1234,"operation":"other","status":200,)"
       R"("type":"pelmar-control-diagnostic","version":1})"
       "\n"},
      {"variable with a blank", "1 ", "refresh", ""},
      {"variable zero", "0", "refresh", ""},
      {"variable unset", nullptr, "refresh", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::ScopedEnv variable("PELMAR_UPLOAD_DIAGNOSTICS", c.variable);
    ::testing::internal::CaptureStderr();
    // 1,234,999,999 ns must be logged as 1234 ms: the duration is cut down to whole milliseconds,
    // where rounding would give 1235.
    log_control_diagnostic(c.segment, std::chrono::nanoseconds(1'234'999'999), 200);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.want);
  }
}

// Adds nothing of its own; admin(), service(), client() and rig(), used in the tests below, come
// from the base class.
class ServiceRequestTest : public testing::DevServiceClientTest {};

// A 429 on this path is the one that moves the shared upload back-off; the test with the transfer
// path shows that a similar ending is not enough.
constexpr std::string_view kUploadInit = "/api/desktop/v1/uploads/init";
constexpr std::string_view kHealth = "/api/desktop/v1/health";

// Leaves out the header or body key when the optional is empty, so a row can tell an absent value
// from an empty one.
Json fault_429(std::string_view path, std::optional<std::string> retry_after,
               std::optional<std::string> body) {
  Json fault = {{"method", "POST"}, {"path", std::string(path)}, {"status", 429}};
  if (retry_after) fault["headers"] = {{"Retry-After", *retry_after}};
  if (body) fault["body"] = *body;
  return fault;
}

// How far ahead the shared upload back-off deadline lies, measured by waiting it out
// on the rig's virtual clock.
Duration backoff_ahead(testing::ClientRig& rig) {
  const MonoTime before = rig.clock().now();
  // Nothing sets this flag, so the wait can end only by reaching the deadline.
  const CancelFlag never;
  EXPECT_TRUE(wait_for_backoff(rig.client().limits().gates(), never).ok());
  // The wait leaves the rig's clock at the deadline, so reading uses the back-off up: a second
  // call straight after would give zero.
  return rig.clock().now() - before;
}

TEST_F(ServiceRequestTest, TooManyRequestsOnUploadInitPushesOutTheBackoff) {
  struct Case {
    std::string name;
    std::optional<std::string> retry_after;
    std::optional<std::string> body;
    Duration want;
  };
  const Case cases[] = {
      {"zero seconds", "0", std::nullopt, seconds(1)},
      {"two hours", "7200", std::nullopt, seconds(3600)},
      {"body figure", std::nullopt, R"({"retryAfterSeconds":12})", seconds(12)},
      {"nothing usable", std::nullopt, "slow down", seconds(60)},
      {"date in the past", "Sun, 06 Nov 1994 08:49:37 GMT", std::nullopt, seconds(1)},
      {"junk header, body figure", "later", R"({"retryAfterSeconds":5})", seconds(5)},
      {"header over body", "20", R"({"retryAfterSeconds":5})", seconds(20)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    admin().add_fault(fault_429(kUploadInit, c.retry_after, c.body));
    // Built anew for each row, so that neither a deadline nor a clock already moved ahead, by 3600
    // seconds after "two hours", carries over into the next measurement.
    testing::ClientRig rig(service().base_url());

    const auto answer = send_service_request(rig.client(), nullptr, HttpMethod::Post, kUploadInit,
                                             "sender-token", Json::object());

    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().status(), 429);
    EXPECT_EQ(backoff_ahead(rig), c.want);
  }
}

// Covers two rules in one rig: which path counts, and that a later, shorter delay does not bring
// the deadline forward.
TEST_F(ServiceRequestTest, BackoffOnlyMovesLaterAndOnlyForTheDesktopUploadInit) {
  admin().add_fault(fault_429("/api/transfers/t1/uploads/init", "30", std::nullopt));
  EXPECT_FALSE(send_service_request(client(), nullptr, HttpMethod::Post,
                                    "/api/transfers/t1/uploads/init", "sender-token",
                                    Json::object())
                   .ok());
  EXPECT_EQ(backoff_ahead(rig()), Duration::zero());

  // The 30 second answer is planted before the 5 second one on purpose. The other way round, a
  // deadline that was simply overwritten would also end at 30 and the test would prove nothing.
  admin().add_fault(fault_429(kUploadInit, "30", std::nullopt));
  admin().add_fault(fault_429(kUploadInit, "5", std::nullopt));
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(
        send_service_request(client(), nullptr, HttpMethod::Post, kUploadInit, "t", Json::object())
            .ok());
  }
  EXPECT_EQ(backoff_ahead(rig()), seconds(30));
}

// A health request whose answer the service withholds: its headers ("delayMs") or, after
// the headers and half the body, the rest ("bodyStallMs").
struct StallCase {
  std::string name;
  Json fault;
};

// 600000 ms is ten minutes, far longer than the tests below are ready to wait, so a request that
// ends in time was ended by the client and not by the service answering after all.
std::vector<StallCase> stalled_answers() {
  return {
      {"waiting for the headers", {{"path", kHealth}, {"delayMs", 600000}}},
      {"reading the body",
       {{"path", kHealth},
        {"status", 200},
        {"body", std::string(64, 'x')},
        {"bodyStallMs", 600000}}},
  };
}

TEST_F(ServiceRequestTest, CancelEndsAStalledRequestPromptly) {
  for (const StallCase& c : stalled_answers()) {
    SCOPED_TRACE(c.name);
    // The wait below looks for at least one request to arrive, so the count must not still hold
    // the request of the previous row.
    admin().reset();
    admin().add_fault(c.fault);
    // Declared before the future because locals are destroyed in reverse order. The destructor of
    // a future from std::async waits for its task, so the flag the task points to outlives the
    // request even when an assertion leaves the loop early.
    CancelFlag cancel;
    auto answer = std::async(std::launch::async, [&] {
      return send_service_request(client(), &cancel, HttpMethod::Get, kHealth, std::nullopt,
                                  std::nullopt);
    });
    // Not fatal: the cancel below must still run, or the request would hold the test.
    EXPECT_TRUE(testing::wait_until([&] { return admin().requests("GET /api/desktop/v1/health") >= 1; },
                                    std::chrono::seconds(20), "the stalled request to arrive"));

    const auto cancelled_at = std::chrono::steady_clock::now();
    cancel.cancel();
    // Checked before get(), which would block for as long as the request ran. The 10 seconds only
    // bound the wait; the demand on the client is the 2 seconds checked next.
    ASSERT_EQ(answer.wait_for(seconds(10)), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, seconds(2));
    const auto got = answer.get();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), CoreError::cancelled());
  }
}

TEST_F(ServiceRequestTest, NoByteForTheNoProgressLimitFailsAsRetryableNetwork) {
  for (const StallCase& c : stalled_answers()) {
    SCOPED_TRACE(c.name);
    admin().reset();
    admin().add_fault(c.fault);
    // The second argument lowers the no-progress limit to 300 ms, so that the stall of ten minutes
    // runs into it quickly.
    testing::ClientRig rig(service().base_url(), milliseconds(300));

    // No flag at all: the requests that run to their end are bounded too.
    const auto got = send_service_request(rig.client(), nullptr, HttpMethod::Get, kHealth,
                                          std::nullopt, std::nullopt);

    ASSERT_FALSE(got.ok());
    // The whole error is compared, message included, so a stall before the headers and one within
    // the body must look the same to the caller.
    EXPECT_EQ(got.error(), CoreError::network(std::string(kServiceNoProgressMessage)));
    EXPECT_TRUE(is_retryable(got.error()));
  }
}

TEST_F(ServiceRequestTest, BodyCapDependsOnTheStatus) {
  struct Case {
    std::string name;
    Json fault;
    std::optional<CoreError> want;  // none: read whole
  };
  // 67108864 is 64 * 1024 * 1024, and a body of exactly that size is still accepted, so the cap is
  // inclusive. The 404 shows that the status picks the cap: 2,000,000 bytes would fit easily under
  // the success cap but exceed the 1048576 bytes allowed for an error answer.
  const Case cases[] = {
      {"success body of exactly 64 MiB",
       {{"path", kHealth}, {"padToBytes", 67108864}},
       std::nullopt},
      {"one byte more",
       {{"path", kHealth}, {"padToBytes", 67108865}},
       CoreError::other("server response body exceeds 67108864 bytes")},
      {"error answer announcing 2,000,000 bytes",
       {{"path", kHealth}, {"status", 404}, {"padToBytes", 2000000}},
       CoreError::other("server response body exceeds 1048576 bytes")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    admin().add_fault(c.fault);
    const auto answer = send_service_request(client(), nullptr, HttpMethod::Get, kHealth,
                                             std::nullopt, std::nullopt);
    if (c.want) {
      ASSERT_FALSE(answer.ok());
      EXPECT_EQ(answer.error(), *c.want);
    } else {
      ASSERT_TRUE(answer.ok()) << answer.error().debug();
      EXPECT_EQ(answer->body.size(), 67108864u);
    }
  }
}

TEST_F(ServiceRequestTest, SendsBearerAndBodyWithSortedKeys) {
  // The keys are added in reverse alphabetical order, so a body written in insertion order would
  // fail the check below.
  Json body = Json::object();
  body["refreshToken"] = "unknown";
  body["deviceName"] = "d";
  (void)send_service_request(client(), nullptr, HttpMethod::Post, "/api/desktop/v1/auth/logout",
                             "tok-1", body);

  const Json sent = admin().last_request("POST /api/desktop/v1/auth/logout");
  EXPECT_EQ(sent.value("authorization", ""), "Bearer tok-1");
  // Compares the body as text, because parsing it would hide the order of the keys. The empty
  // default makes a missing value fail the comparison.
  EXPECT_EQ(sent.value("body", ""), R"({"deviceName":"d","refreshToken":"unknown"})");
}

// A record the health answer does not satisfy.
struct HealthWithVersion {
  std::string version;
};
// The field is required, so the health answer {"ok":true} fails to read with the missing-field
// text that the next test expects.
constexpr auto json_schema(JsonTag<HealthWithVersion>) {
  return json_record("struct HealthWithVersion",
                     json_required("version", &HealthWithVersion::version));
}

TEST_F(ServiceRequestTest, UnreadableAnswerNamesTheFieldAndShowsBodyOnlyWithoutSecrets) {
  const auto health =
      request_json<HealthWithVersion>(client(), nullptr, HttpMethod::Get, kHealth, std::nullopt);
  ASSERT_FALSE(health.ok());
  EXPECT_TRUE(health.error().text().starts_with(
      "unexpected response from /api/desktop/v1/health: missing field `version`"))
      << health.error().text();
  EXPECT_TRUE(health.error().text().ends_with(R"( (body: {"ok":true}))")) << health.error().text();

  // Only accessToken is dropped, so reading fails while the rest of the login answer is still
  // there to be quoted by mistake.
  admin().add_fault({{"method", "POST"},
                     {"path", "/api/desktop/v1/auth/login"},
                     {"dropFields", {"accessToken"}}});
  const auto login = request_email_login(client(), kEmail, kPassword);
  ASSERT_FALSE(login.ok());
  EXPECT_TRUE(login.error().text().starts_with(
      "unexpected response from /api/desktop/v1/auth/login: missing field `accessToken`"))
      << login.error().text();
  EXPECT_EQ(login.error().text().find("(body:"), std::string::npos);
  // Looks for the token prefix itself as well, so a token quoted in some form other than the
  // "(body:" excerpt is also caught.
  EXPECT_EQ(login.error().text().find("rt_"), std::string::npos);
}

// An answer far under the byte cap but dense in values is refused before it is held:
// 20 million empty arrays once took gigabytes of memory and minutes of CPU. The
// ceiling is lowered here so that the answers stay small.
TEST_F(ServiceRequestTest, AnswerWithTooManyValuesIsUnexpected) {
  constexpr std::size_t kCeiling = 1000;
  // Gives a valid array of count empty arrays: 2 yields [[],[]]. The outer array is a value too,
  // so the text holds count + 1 values.
  auto empty_arrays = [](std::size_t count) {
    std::string body = "[";
    for (std::size_t i = 0; i < count; ++i) body += i == 0 ? "[]" : ",[]";
    return body + "]";
  };
  struct Case {
    const char* name;
    std::size_t arrays;  // inside the outer one
    bool want_ok;
  };
  // 999 inner arrays and the outer one make exactly 1000 values, which is allowed; 1000 inner ones
  // make 1001.
  const Case cases[] = {
      {"at the ceiling", kCeiling - 1, true},
      {"one value over", kCeiling, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    admin().add_fault({{"path", kHealth}, {"status", 200}, {"body", empty_arrays(c.arrays)}});
    const auto answer = request_json<Json>(client(), nullptr, HttpMethod::Get, kHealth, std::nullopt,
                                           std::nullopt, kCeiling);
    if (c.want_ok) {
      ASSERT_TRUE(answer.ok()) << answer.error().debug();
      EXPECT_EQ(answer->size(), c.arrays);
      continue;
    }
    ASSERT_FALSE(answer.ok());
    // The column shows that reading stops at the first value too many. Inner array number n opens
    // at column 2 + 3 * (n - 1), so the 1000th, which is value 1001, opens at 2999.
    EXPECT_TRUE(answer.error().text().starts_with(
        "unexpected response from /api/desktop/v1/health: more than 1000 JSON values at line 1 "
        "column 2999 (body: [[],[],"))
        << answer.error().text();
  }
}

TEST_F(ServiceRequestTest, DiagnosticLineForAnswersButNotForFailedConnections) {
  // Stays set for both halves of the test, so the silence in the second one comes from the failed
  // connection and not from the variable.
  const testing::ScopedEnv variable("PELMAR_UPLOAD_DIAGNOSTICS", "1");
  ::testing::internal::CaptureStderr();
  const auto refused =
      send_service_request(client(), nullptr, HttpMethod::Post, "/api/desktop/v1/auth/refresh",
                           std::nullopt, Json{{"refreshToken", "unknown"}});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            R"({"durationMs":0,"operation":"refresh","status":401,)"
            R"("type":"pelmar-control-diagnostic","version":1})"
            "\n");
  EXPECT_EQ(refused.error().status(), 401);

  // No answer arrives from this address, so there is no status to report: the result is a network
  // error and nothing is logged.
  testing::ClientRig nowhere("http://127.0.0.1:1");
  ::testing::internal::CaptureStderr();
  const auto failed = send_service_request(nowhere.client(), nullptr, HttpMethod::Get, kHealth,
                                           std::nullopt, std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(failed.error().is(CoreError::Kind::Network));
}

}  // namespace
}  // namespace pelmar::core
