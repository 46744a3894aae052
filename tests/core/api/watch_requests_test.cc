/*
 * Checks the requests that open a watch session and act on it, against the development service. A
 * session is opened either for the signed-in account, with its access token, or through an upload
 * link, without authorization; the result holds the transfer id and sender token that
 * session_action then uses. Bodies are compared as exact text after the random request id is taken
 * out. Several tests also look at the recorded requests to prove that bad input is refused before
 * anything is sent.
 */
#include "api/watch_requests.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "api/session.h"
#include "base/text.h"
#include "base/uuid.h"
#include "core/api/client_rig_support.h"

namespace pelmar::core {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr char kWatchPath[] = "/api/desktop/v1/watch-sessions";

class WatchRequestsTest : public testing::DevServiceClientTest {
 protected:
  std::string origin() { return service().base_url(); }

  // The body of the last request to `path` as sent, with the creationRequestId it
  // carried taken out into `*request_id`.
  std::string last_body(const std::string& path, std::string* request_id) {
    std::string body = admin().last_request("POST " + path)["body"].get<std::string>();
    *request_id = Json::parse(body)["creationRequestId"].get<std::string>();
    // The id differs on each call, so it is swapped for "ID" to let the rest be compared with a
    // fixed text. Working on the raw text instead of the parsed JSON keeps key order and null
    // values under test.
    const std::size_t at = body.find(*request_id);
    if (at != std::string::npos) body.replace(at, request_id->size(), "ID");
    return body;
  }

  // A fresh upload link of the account: its 48 hexadecimal digits.
  std::string upload_link_id() {
    return admin().post("/__dev/upload-links", {{"email", std::string(kEmail)}})["id"];
  }
};

TEST_F(WatchRequestsTest, AccountSessionCarriesTheAccessTokenAndAFreshRequestId) {
  sign_in();
  const std::string access = access_token(client(), nullptr).value();
  std::vector<std::string> request_ids;
  // Two equal calls are needed to see that each gets its own creationRequestId, since a fixed id
  // would pass every check inside the loop.
  for (int i = 0; i < 2; ++i) {
    const auto session =
        create_watch_session(client(), nullptr, std::nullopt, std::nullopt, 60, std::nullopt);
    ASSERT_TRUE(session.ok()) << session.error().text();
    EXPECT_FALSE(session->transfer_id.empty());
    EXPECT_FALSE(session->sender_token.empty());
    EXPECT_EQ(admin().last_request(std::string("POST ") + kWatchPath)["authorization"],
              "Bearer " + access);
    std::string request_id;
    // A title or password that is not given is sent as null; the key is not left out as the
    // optional keys of an upload init are.
    EXPECT_EQ(last_body(kWatchPath, &request_id),
              R"({"creationRequestId":"ID","password":null,"title":null,)"
              R"("watchGraceSeconds":60,"watchSession":true})");
    EXPECT_TRUE(is_canonical_uuid(request_id));
    // Lowering a text that is already lower case changes nothing, so this pins the case of the
    // hexadecimal letters as well as the UUID form.
    EXPECT_EQ(request_id, ascii_lower(request_id));
    request_ids.push_back(request_id);
  }
  // Both entries exist here, because a failed ASSERT in the loop would have ended the test.
  EXPECT_NE(request_ids[0], request_ids[1]);

  ASSERT_TRUE(
      create_watch_session(client(), nullptr, "Photos", "a long password", 900, std::nullopt).ok());
  std::string request_id;
  EXPECT_EQ(last_body(kWatchPath, &request_id),
            R"({"creationRequestId":"ID","password":"a long password","title":"Photos",)"
            R"("watchGraceSeconds":900,"watchSession":true})");
}

TEST_F(WatchRequestsTest, AccountSessionNeedsASignIn) {
  const auto session =
      create_watch_session(client(), nullptr, std::nullopt, std::nullopt, 60, std::nullopt);
  ASSERT_FALSE(session.ok());
  EXPECT_EQ(session.error(), CoreError::unauthenticated());
  EXPECT_TRUE(admin().get("/__dev/stats")["requests"].empty());
}

// Signs in on purpose: an access token is then at hand, so a missing authorization header shows
// that the link request leaves it out and not that there was none to send.
TEST_F(WatchRequestsTest, UploadLinkSessionGoesWithoutAuthorization) {
  sign_in();
  std::string digits = upload_link_id();
  // Only a to f are changed and decimal digits stay, so "3fa" becomes "3FA".
  std::transform(digits.begin(), digits.end(), digits.begin(), [](char c) {
    return c >= 'a' && c <= 'f' ? static_cast<char>(c - 'a' + 'A') : c;
  });
  // Upper-case digits are sent as written; query and fragment are not looked at.
  const auto session = create_watch_session(client(), nullptr, "Drop", std::nullopt, 60,
                                            origin() + "/u/" + digits + "?from=mail#top");
  ASSERT_TRUE(session.ok()) << session.error().text();
  // The path is built from the upper-case digits, so a client that lowered them would show no
  // request here.
  const std::string path = "/api/u/" + digits;
  EXPECT_EQ(admin().requests("POST " + path), 1u);
  EXPECT_TRUE(admin().last_request("POST " + path)["authorization"].is_null());
  std::string request_id;
  EXPECT_EQ(last_body(path, &request_id),
            R"({"creationRequestId":"ID","password":null,"title":"Drop",)"
            R"("watchGraceSeconds":60,"watchSession":true})");
}

// Two kinds of refusal are told apart: a link of the wrong shape, and a well-formed link whose
// origin is not that of the selected server.
TEST_F(WatchRequestsTest, RefusesUploadLinksBeforeSending) {
  const std::string digits = upload_link_id();
  const std::string port = origin().substr(origin().rfind(':'));
  const std::string invalid = "Invalid upload link.";
  const std::string foreign = "The upload link must belong to the selected server.";
  struct Case {
    const char* name;
    std::string link;
    std::string want;
  };
  // A valid link has exactly 48 hexadecimal digits. Dropping the first leaves 47, adding "a" makes
  // 49, and replacing one by "g" keeps the length but breaks the alphabet. The foreign links each
  // change one part of the origin: "localhost" is refused even where it names the same machine,
  // because the host as written has to match.
  const Case cases[] = {
      {"47 digits", origin() + "/u/" + digits.substr(1), invalid},
      {"49 digits", origin() + "/u/" + digits + "a", invalid},
      {"a letter that is no digit", origin() + "/u/" + digits.substr(1) + "g", invalid},
      {"trailing slash", origin() + "/u/" + digits + "/", invalid},
      {"another path", origin() + "/x/" + digits, invalid},
      {"not a URL", "upload link " + digits, invalid},
      {"another port", "http://127.0.0.1:1/u/" + digits, foreign},
      {"another host", "http://localhost" + port + "/u/" + digits, foreign},
      {"another scheme", "https://127.0.0.1" + port + "/u/" + digits, foreign},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got =
        create_watch_session(client(), nullptr, std::nullopt, std::nullopt, 60, c.link);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), CoreError::other(c.want));
  }
  EXPECT_TRUE(admin().get("/__dev/stats")["requests"].empty());
}

// The steps build on one session, so their order matters: a good heartbeat, an unreadable one, the
// close, and a heartbeat that comes too late.
TEST_F(WatchRequestsTest, SessionActionsCarryTheSenderToken) {
  sign_in();
  const auto session =
      create_watch_session(client(), nullptr, std::nullopt, std::nullopt, 120, std::nullopt);
  ASSERT_TRUE(session.ok()) << session.error().text();
  // The same key serves all lookups, and last_request gives the newest match, so each body has to
  // be read before the next action is sent.
  const std::string request = "POST /api/transfers/" + session->transfer_id + "/session";

  const auto heartbeat = session_action(client(), nullptr, *session, "heartbeat");
  ASSERT_TRUE(heartbeat.ok()) << heartbeat.error().text();
  EXPECT_TRUE((*heartbeat)["senderToken"].is_string());
  const Json seen = admin().last_request(request);
  EXPECT_EQ(seen["authorization"], "Bearer " + session->sender_token);
  EXPECT_EQ(seen["body"], R"({"action":"heartbeat"})");

  // A heartbeat answer holds a sender token: unreadable, it is not repeated.
  admin().add_fault(
      {{"path", "/api/transfers/" + session->transfer_id + "/session"}, {"malformed", true}});
  const auto unreadable = session_action(client(), nullptr, *session, "heartbeat");
  ASSERT_FALSE(unreadable.ok());
  EXPECT_THAT(unreadable.error().text(),
              StartsWith("unexpected response from /api/transfers/" + session->transfer_id));
  EXPECT_THAT(unreadable.error().text(), Not(HasSubstr("(body:")));

  // This close is answered normally, so the malformed answer above was limited to one request.
  // After it the session is over, and a further heartbeat gets 410.
  const auto closed = session_action(client(), nullptr, *session, "close");
  ASSERT_TRUE(closed.ok()) << closed.error().text();
  EXPECT_EQ(admin().last_request(request)["body"], R"({"action":"close"})");
  const auto late = session_action(client(), nullptr, *session, "heartbeat");
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().status(), 410);
}

// An id must have 1 to 128 characters from letters, digits, "-" and "_". The rows sit on both
// sides of the limit: 127 + 1 = 128 characters go out, 129 do not.
TEST_F(WatchRequestsTest, SessionActionChecksTheTransferIdBeforeSending) {
  struct Case {
    const char* name;
    std::string transfer_id;
    bool sent;
  };
  const Case cases[] = {
      {"128 characters", std::string(127, 'a') + "_", true},
      {"letters, digits, - and _", "Tr-9_x", true},
      {"129 characters", std::string(129, 'a'), false},
      {"empty", "", false},
      {"a dot", "a.b", false},
      {"a slash", "a/b", false},
      {"a non-ASCII letter", "\xc3\xa4", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got =
        session_action(client(), nullptr, {c.transfer_id, "st", std::nullopt}, "heartbeat");
    // Even the well-formed ids fail, as no such transfer was created. What differs is who refuses:
    // an Api error comes from the service, "Invalid resource id." from the client.
    ASSERT_FALSE(got.ok());
    // Each row has its own id and so its own path, which keeps the counts of earlier rows out of
    // this one.
    const std::uint64_t seen =
        admin().requests("POST /api/transfers/" + c.transfer_id + "/session");
    if (c.sent) {
      EXPECT_TRUE(got.error().is(CoreError::Kind::Api)) << got.error().debug();
      EXPECT_EQ(seen, 1u);
    } else {
      EXPECT_EQ(got.error(), CoreError::other("Invalid resource id."));
      EXPECT_EQ(seen, 0u);
    }
  }
}

// Only the two values that session_action needs are required. The slug is optional here, while
// CreateTransferResp fails without it.
TEST_F(WatchRequestsTest, AnswerNeedsTransferIdAndSenderTokenOnly) {
  sign_in();
  // The fault removes the key from the answer, so the reader meets a missing field and not a null.
  admin().add_fault({{"path", kWatchPath}, {"dropFields", {"slug"}}});
  const auto without_slug =
      create_watch_session(client(), nullptr, std::nullopt, std::nullopt, 60, std::nullopt);
  ASSERT_TRUE(without_slug.ok()) << without_slug.error().text();
  EXPECT_EQ(without_slug->slug, std::nullopt);

  admin().add_fault({{"path", kWatchPath}, {"dropFields", {"senderToken"}}});
  const auto without_token =
      create_watch_session(client(), nullptr, std::nullopt, std::nullopt, 60, std::nullopt);
  ASSERT_FALSE(without_token.ok());
  EXPECT_THAT(without_token.error().text(),
              StartsWith(std::string("unexpected response from ") + kWatchPath +
                         ": missing field `senderToken`"));
  // The answer carries a sender token, so its text is not repeated.
  EXPECT_THAT(without_token.error().text(), Not(HasSubstr("(body:")));
}

}  // namespace
}  // namespace pelmar::core
