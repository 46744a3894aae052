/*
 * Checks how a server address typed by a user is turned into a bare origin or refused with a
 * message. The first test feeds the built-in default through normalize_server_url, and the second
 * runs a table of inputs against whole ServerUrlResult values. Besides the single rules, the table
 * fixes which refusal wins when an input breaks more than one.
 */
#include "api/server_url.h"

#include <string>

#include <gtest/gtest.h>

namespace pelmar::core {
namespace {

TEST(ServerUrlTest, DefaultIsAnHttpsOriginWithoutPath) {
  const std::string url = default_server_url();
  ASSERT_TRUE(url.starts_with("https://"));
  // The default must come out unchanged. Since normalizing drops a final slash and the scheme's
  // default port, a default written with either would fail the comparison below.
  const ServerUrlResult got = normalize_server_url(url);
  EXPECT_TRUE(got.ok());
  EXPECT_EQ(got.origin(), url);
}

TEST(ServerUrlTest, Normalizes) {
  const auto ok = ServerUrlResult::accepted;
  const auto no = ServerUrlResult::refused;
  const ServerUrlResult https_only = no("server URLs require HTTPS outside this computer");
  const ServerUrlResult credentials = no("server URL cannot include credentials");
  const ServerUrlResult not_root = no("server URL must be a root origin");
  struct Case {
    const char* name;
    std::string input;
    ServerUrlResult want;
  };
  const Case cases[] = {
      {"empty", "", ok(default_server_url())},
      {"unicode white space only", " \t\n\xC2\xA0\xE3\x80\x80", ok(default_server_url())},
      {"bare host in mixed case", "  Example.COM\xE2\x80\x83", ok("https://example.com")},
      {"host with port", "example.com:8443", ok("https://example.com:8443")},
      {"scheme and localhost in upper case", "HTTP://LOCALHOST:8080", ok("http://localhost:8080")},
      {"https in mixed case with slash", "hTtPs://Example.com/", ok("https://example.com")},
      {"https default port and slash dropped", "https://example.com:443/",
       ok("https://example.com")},
      {"https other port kept", "https://example.com:8443/", ok("https://example.com:8443")},
      {"http default port dropped", "http://localhost:80/", ok("http://localhost")},
      {"http loopback ipv4", "http://127.0.0.1:3000", ok("http://127.0.0.1:3000")},
      {"http loopback ipv4 short form", "http://127.1", ok("http://127.0.0.1")},
      {"http anywhere in 127/8", "http://127.255.255.254:9", ok("http://127.255.255.254:9")},
      {"http ipv6 loopback", "http://[::1]:8080", ok("http://[::1]:8080")},
      {"http ipv6 loopback long form", "http://[0:0::1]", ok("http://[::1]")},
      {"international domain",
       "https://b\xC3\xBC"
       "cher.example",
       ok("https://xn--bcher-kva.example")},
      {"https ip address", "https://10.0.0.1", ok("https://10.0.0.1")},

      {"http ipv4-mapped loopback", "http://[::ffff:127.0.0.1]", https_only},
      {"http remote host", "http://example.com", https_only},
      {"http outside 127/8", "http://128.0.0.1", https_only},
      {"http name that starts with localhost", "http://localhost.example", https_only},
      {"http credentials to a remote host", "http://user@example.com", https_only},

      {"http credentials to localhost", "http://user@localhost", credentials},
      {"user name", "https://user@example.com", credentials},
      {"password only", "https://:pw@example.com", credentials},
      {"at sign that parses into the query", "https://example.com?@evil", credentials},
      {"at sign that parses into the fragment", "example.com#@x", credentials},

      {"at sign after the path starts", "https://example.com/a@b", not_root},
      {"path", "https://example.com/path", not_root},
      {"empty query", "https://example.com/?", not_root},
      {"empty fragment", "https://example.com#", not_root},
      {"query", "https://example.com?q=1", not_root},
      {"other scheme read as host", "ftp://x", not_root},

      {"bad port", "https://example.com:99999", no("invalid server URL: invalid port number")},
      {"ipv4 part above 255", "https://127.0.0.256",
       no("invalid server URL: invalid IPv4 address")},
      {"ipv4 five parts", "https://1.2.3.4.5", no("invalid server URL: invalid IPv4 address")},
      {"scheme without host", "https://", no("invalid server URL: empty host")},
      {"space in host", "exa mple.com", no("invalid server URL: invalid domain character")},
      {"unclosed ipv6", "https://[::1", no("invalid server URL: invalid IPv6 address")},
      {"bad punycode", "xn--a.com", no("invalid server URL: invalid international domain name")},
  };
  for (const Case& c : cases) {
    // Names the row in any failure below, since the loop reports the same source position for
    // every row.
    SCOPED_TRACE(c.name);
    const ServerUrlResult got = normalize_server_url(c.input);
    EXPECT_EQ(got.ok(), c.want.ok());
    // Each side picks its text by its own ok(), so when the outcomes differ the failure still
    // prints the origin or refusal that was actually returned.
    EXPECT_EQ(got.ok() ? got.origin() : got.refusal(),
              c.want.ok() ? c.want.origin() : c.want.refusal());
  }
}

}  // namespace
}  // namespace pelmar::core
