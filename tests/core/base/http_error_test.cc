/*
 * Compares url_for_display with the part of a URL that may be shown: scheme, host, port and path
 * stay, while user info, query and fragment go.
 */
#include "base/http_error.h"

#include <gtest/gtest.h>

namespace pelmar::core {
namespace {

struct Case {
  const char* name;
  const char* input;
  const char* want;
};

TEST(UrlForDisplayTest, LeavesOutCredentialsQueryAndFragment) {
  const Case cases[] = {
      {"plain", "https://host/path", "https://host/path"},
      {"query", "https://host/b/k?X-Amz-Signature=abc&x=1", "https://host/b/k"},
      {"fragment", "https://host/p#frag?x", "https://host/p"},
      {"user and password", "https://user:pw@host:8443/p?q", "https://host:8443/p"},
      {"@ in the path only", "https://host/a@b", "https://host/a@b"},
      {"@ in the query only", "https://host/p?a=b@c", "https://host/p"},
      {"no path", "https://u@host", "https://host"},
      {"not a URL", "no url?secret", "no url"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(url_for_display(c.input), c.want);
  }
}

}  // namespace
}  // namespace pelmar::core
