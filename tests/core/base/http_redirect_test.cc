/*
 * Gives plan_redirect one HTTP answer per table row, together with the URL and method of the
 * request that led to it, and checks whether the redirect is followed, refused or not taken at
 * all. A plan that is followed must name the next URL and method and say whether the body and the
 * authorization are to be left behind. The rows share one base URL except where the starting
 * scheme has to be http.
 */
#include "base/http_redirect.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace pelmar::core {
namespace {

// The path gives relative targets something to resolve against: "../f?g" leaves /d/ and becomes
// /f?g. The query is there so that the refusal check can show that it is missing from the error
// text.
constexpr const char* kBase = "https://a.example/d/e?q=1";

// Final is a successful result that holds no plan, Follow a successful result that holds one, and
// Refused an error.
enum class Outcome { Final, Follow, Refused };

// Rows for Final and Refused stop at want. A Follow row must also give want_url and want_method,
// since the empty defaults would be compared with the plan.
struct RedirectCase {
  const char* name;
  const char* url;
  const char* method;
  bool replayable;
  std::uint16_t status;
  std::optional<std::string> location;
  Outcome want;
  // For Follow:
  const char* want_url = "";
  const char* want_method = "";
  // True where the method turns into GET. A body that cannot be sent again therefore stops a 308,
  // which keeps PUT and its body, but not a 303, which drops the body anyway.
  bool want_drop_body = false;
  bool want_drop_authorization = false;
};

TEST(PlanRedirectTest, FollowsOnlyWhatTheRulesAllow) {
  const RedirectCase cases[] = {
      {"200 is final", kBase, "GET", true, 200, "/x", Outcome::Final},
      {"304 is final", kBase, "GET", true, 304, "/x", Outcome::Final},
      {"300 is final", kBase, "GET", true, 300, "/x", Outcome::Final},
      {"302 without Location is final", kBase, "GET", true, 302, std::nullopt, Outcome::Final},
      {"relative target on the same origin", kBase, "GET", true, 302, "../f?g", Outcome::Follow,
       "https://a.example/f?g", "GET"},
      {"Location with surrounding blanks", kBase, "GET", true, 302, " /f ", Outcome::Follow,
       "https://a.example/f", "GET"},
      {"301 turns POST into GET", kBase, "POST", true, 301, "/f", Outcome::Follow,
       "https://a.example/f", "GET", true},
      {"302 turns POST into GET", kBase, "POST", true, 302, "/f", Outcome::Follow,
       "https://a.example/f", "GET", true},
      {"302 keeps PUT and its body", kBase, "PUT", true, 302, "/f", Outcome::Follow,
       "https://a.example/f", "PUT"},
      {"303 turns PUT into GET", kBase, "PUT", true, 303, "/f", Outcome::Follow,
       "https://a.example/f", "GET", true},
      {"303 keeps HEAD", kBase, "HEAD", true, 303, "/f", Outcome::Follow, "https://a.example/f",
       "HEAD"},
      {"307 keeps POST and its body", kBase, "POST", true, 307, "/f", Outcome::Follow,
       "https://a.example/f", "POST"},
      {"308 with a streamed body is final", kBase, "PUT", false, 308, "/f", Outcome::Final},
      {"303 with a streamed body drops it", kBase, "PUT", false, 303, "/f", Outcome::Follow,
       "https://a.example/f", "GET", true},
      {"another port is another origin", kBase, "GET", true, 302, "https://a.example:8443/f",
       Outcome::Follow, "https://a.example:8443/f", "GET", false, true},
      {"another host is another origin", kBase, "GET", true, 302, "//b.example/f", Outcome::Follow,
       "https://b.example/f", "GET", false, true},
      {"another scheme is another origin", "http://a.example/", "GET", true, 302,
       "https://a.example/f", Outcome::Follow, "https://a.example/f", "GET", false, true},
      {"default port and case keep the origin", kBase, "GET", true, 302, "HTTPS://A.Example:443/f",
       Outcome::Follow, "https://A.Example:443/f", "GET"},
      {"https to http off this computer", kBase, "GET", true, 302, "http://a.example/f",
       Outcome::Refused},
      {"https to http on localhost", kBase, "GET", true, 302, "http://localhost:8080/f",
       Outcome::Follow, "http://localhost:8080/f", "GET", false, true},
      {"https to http on 127.0.0.5", kBase, "GET", true, 302, "http://127.0.0.5/f", Outcome::Follow,
       "http://127.0.0.5/f", "GET", false, true},
      {"https to http on 127.1", kBase, "GET", true, 302, "http://127.1/f", Outcome::Follow,
       "http://127.0.0.1/f", "GET", false, true},
      {"https to http on ::1", kBase, "GET", true, 302, "http://[::1]:9/f", Outcome::Follow,
       "http://[::1]:9/f", "GET", false, true},
      {"https to http on a mapped 127.0.0.1", kBase, "GET", true, 302,
       "http://[::ffff:127.0.0.1]/f", Outcome::Refused},
      {"ftp target", kBase, "GET", true, 302, "ftp://a.example/f", Outcome::Refused},
      {"file target", kBase, "GET", true, 302, "file:///etc/passwd", Outcome::Refused},
      {"mailto target", kBase, "GET", true, 302, "mailto:someone@a.example", Outcome::Refused},
      {"javascript target", kBase, "GET", true, 302, "javascript:alert(1)", Outcome::Refused},
      {"unparsable target", kBase, "GET", true, 302, "http://[::1/f", Outcome::Refused},
  };
  for (const RedirectCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The view borrows the string held by the row, which outlives the call. The type is spelled
    // out so that both arms of the conditional give an optional view.
    const std::optional<std::string_view> location =
        c.location ? std::optional<std::string_view>(*c.location) : std::nullopt;
    auto plan = plan_redirect(RedirectContext{.url = c.url,
                                              .method = c.method,
                                              .body_replayable = c.replayable,
                                              .status = c.status,
                                              .location = location});
    switch (c.want) {
      case Outcome::Final:
        ASSERT_TRUE(plan.ok()) << plan.error().debug();
        // The url is read only if this check fails, which is just when there is a plan to read it
        // from.
        EXPECT_FALSE(plan->has_value()) << (*plan)->url;
        break;
      case Outcome::Refused:
        ASSERT_FALSE(plan.ok());
        // The refused rows start from kBase, so one prefix fits them; the reason after the colon
        // is not compared.
        EXPECT_EQ(plan.error().kind(), CoreError::Kind::Network);
        // The query of the answering URL stays out of the text.
        EXPECT_TRUE(plan.error().text().starts_with(
            "error following redirect for url (https://a.example/d/e): "))
            << plan.error().text();
        break;
      case Outcome::Follow:
        ASSERT_TRUE(plan.ok()) << plan.error().debug();
        ASSERT_TRUE(plan->has_value());
        EXPECT_EQ((*plan)->url, c.want_url);
        EXPECT_EQ((*plan)->method, c.want_method);
        EXPECT_EQ((*plan)->drop_body, c.want_drop_body);
        EXPECT_EQ((*plan)->drop_authorization, c.want_drop_authorization);
        break;
    }
  }
}

}  // namespace
}  // namespace pelmar::core
