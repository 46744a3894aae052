#include "base/url.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace pelmar::core {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(UrlTest, SerializesParsedUrls) {
  struct Case {
    const char* name;
    std::string input;
    std::string want;
  };
  const Case cases[] = {
      {"scheme and domain lower-cased", "HTTP://EXAMPLE.COM", "http://example.com/"},
      {"controls trimmed, tabs and newlines removed", "\x01 http://ex\tample.com/p\n ",
       "http://example.com/p"},
      {"dot segments", "http://example.com/foo/./bar/../baz", "http://example.com/foo/baz"},
      {"encoded dot segments", "http://example.com/a/%2e%2E/b", "http://example.com/b"},
      {"dot-dot above the root", "http://example.com/../..", "http://example.com/"},
      {"backslash is a slash in special URLs", "http://example.com\\a\\b",
       "http://example.com/a/b"},
      {"extra slashes before the host", "https:///example.com", "https://example.com/"},
      {"default port dropped", "https://example.com:443/", "https://example.com/"},
      {"default port with leading zero", "https://example.com:0443", "https://example.com/"},
      {"other port kept", "http://example.com:8080", "http://example.com:8080/"},
      {"empty port", "http://example.com:/", "http://example.com/"},
      {"ws default port", "ws://x:80", "ws://x/"},
      {"ipv4 short form", "http://127.1", "http://127.0.0.1/"},
      {"ipv4 hex and short", "http://0x7f.1", "http://127.0.0.1/"},
      {"ipv4 octal parts", "http://0300.0250.1.1", "http://192.168.1.1/"},
      {"ipv4 single number", "http://4294967295", "http://255.255.255.255/"},
      {"ipv4 trailing dot", "http://1.2.3.4.", "http://1.2.3.4/"},
      {"ipv4 through percent-decoding", "http://127.0.0.%31", "http://127.0.0.1/"},
      {"digits not last keep a domain", "http://09.example", "http://09.example/"},
      {"ipv6 compressed", "http://[1:0:0:0:0:0:0:1]", "http://[1::1]/"},
      {"ipv6 all zero", "http://[0:0:0:0:0:0:0:0]", "http://[::]/"},
      {"ipv6 longest zero run", "http://[1:0:0:2:0:0:0:3]", "http://[1:0:0:2::3]/"},
      {"ipv6 first of equal runs", "http://[1:0:0:2:0:0:3:4]", "http://[1::2:0:0:3:4]/"},
      {"ipv6 single zeros not compressed", "http://[1:0:2:0:3:4:5:6]", "http://[1:0:2:0:3:4:5:6]/"},
      {"ipv6 embedded ipv4", "http://[::ffff:127.0.0.1]", "http://[::ffff:7f00:1]/"},
      {"ipv6 lower-cased", "http://[ABCD::]:81", "http://[abcd::]:81/"},
      {"userinfo encoded", "http://user:pa ss@example.com", "http://user:pa%20ss@example.com/"},
      {"only the last at sign ends userinfo", "http://a@b@example.com",
       "http://a%40b@example.com/"},
      {"password without user", "http://:pw@example.com", "http://:pw@example.com/"},
      {"empty password dropped", "http://user:@example.com", "http://user@example.com/"},
      {"path, query and fragment sets", "http://example.com/a b{}^`?c d\"#e f`",
       "http://example.com/a%20b%7B%7D%5E%60?c%20d%22#e%20f%60"},
      {"special query encodes apostrophe", "http://example.com/?'", "http://example.com/?%27"},
      {"non-special query keeps apostrophe", "pelmar://x?'", "pelmar://x?'"},
      {"empty query and fragment kept", "http://example.com/?#", "http://example.com/?#"},
      {"non-ASCII path bytes", "http://example.com/\xC3\xBC", "http://example.com/%C3%BC"},
      {"percent-decoded domain", "http://ex%41mple.com", "http://example.com/"},
      {"international domain",
       "http://B\xC3\xBC"
       "cher.example",
       "http://xn--bcher-kva.example/"},
      {"full-width letters mapped", "http://\xEF\xBC\xA5\xEF\xBC\xB8.com", "http://ex.com/"},
      {"ideographic full stop separates labels",
       "http://b\xC3\xBC"
       "cher\xE3\x80\x82"
       "example",
       "http://xn--bcher-kva.example/"},
      {"ascii label beside an international one", "http://ab--c.b\xC3\xBC",
       "http://ab--c.xn--b-eha/"},
      {"punycode label checked and lower-cased", "http://XN--BCHER-KVA.example",
       "http://xn--bcher-kva.example/"},
      {"receive link", "pelmar://receive?link=https%3A%2F%2Fx&token=a+b",
       "pelmar://receive?link=https%3A%2F%2Fx&token=a+b"},
      {"opaque host keeps case", "pelmar://Receive/A", "pelmar://Receive/A"},
      {"opaque path", "pelmar:receive?link=abc", "pelmar:receive?link=abc"},
      {"opaque path space before query", "pelmar:a b ?x", "pelmar:a b%20?x"},
      {"non-special empty host", "pelmar:///x", "pelmar:///x"},
      {"path that would read as authority", "pelmar:/.//p", "pelmar:/.//p"},
      {"file drive letter kept by dot-dot", "file:///C:/x/../../y", "file:///C:/y"},
      {"file localhost dropped", "file://localhost/etc", "file:///etc"},
      {"file drive letter in host position", "file://C|/x", "file:///C:/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto url = Url::parse(c.input);
    ASSERT_TRUE(url.ok()) << url.error().debug();
    EXPECT_EQ(url->serialize(), c.want);
  }
}

TEST(UrlTest, RefusesWithShortTexts) {
  struct Case {
    const char* name;
    std::string input;
    std::string want;
  };
  const Case cases[] = {
      {"empty", "", "relative URL without a base"},
      {"bare host", "example.com", "relative URL without a base"},
      {"path only", "/path", "relative URL without a base"},
      {"scheme starts with digit", "1http://x", "relative URL without a base"},
      {"no host", "http://", "empty host"},
      {"user info without host", "http://user@/x", "empty host"},
      {"port without host", "http://:80", "empty host"},
      {"non-special user info without host", "pelmar://user@", "empty host"},
      {"host that maps to nothing", "http://%C2%AD", "empty host"},
      {"port with letter", "http://x:8a", "invalid port number"},
      {"port too large", "http://x:65536", "invalid port number"},
      {"port overflowing", "http://x:99999999999999999999", "invalid port number"},
      {"ipv4 part above 255", "http://127.0.0.256", "invalid IPv4 address"},
      {"ipv4 five parts", "http://1.2.3.4.5", "invalid IPv4 address"},
      {"ipv4 bad octal", "http://1.2.3.09", "invalid IPv4 address"},
      {"ipv4 above 32 bits", "http://4294967296", "invalid IPv4 address"},
      {"ipv4 early part above 255", "http://256.1", "invalid IPv4 address"},
      {"ends in hex number", "http://foo.0x", "invalid IPv4 address"},
      {"ipv6 unclosed", "http://[::1", "invalid IPv6 address"},
      {"ipv6 nine pieces", "http://[1:2:3:4:5:6:7:8:9]", "invalid IPv6 address"},
      {"ipv6 two compressions", "http://[1::2::3]", "invalid IPv6 address"},
      {"ipv6 seven pieces", "http://[1:2:3:4:5:6:7]", "invalid IPv6 address"},
      {"ipv6 embedded leading zero", "http://[::ffff:127.0.0.01]", "invalid IPv6 address"},
      {"ipv6 trailing colon", "http://[1::2:]", "invalid IPv6 address"},
      {"bad punycode", "http://xn--a.com", "invalid international domain name"},
      {"invalid UTF-8 in host", "http://%FF.com", "invalid international domain name"},
      {"space in domain", "http://a b.com", "invalid domain character"},
      {"encoded space in domain", "http://a%20b.com", "invalid domain character"},
      {"angle bracket in domain", "http://a<b", "invalid domain character"},
      {"space in opaque host", "pelmar://a b/", "invalid host character"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto url = Url::parse(c.input);
    ASSERT_FALSE(url.ok()) << url->serialize();
    EXPECT_EQ(url.error(), CoreError::other(c.want));
  }
}

TEST(UrlTest, Components) {
  struct Want {
    std::string scheme;
    std::string username;
    std::string password;
    HostKind host_kind;
    std::string host;
    std::optional<std::uint16_t> port;
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
    std::string origin;
  };
  struct Case {
    const char* name;
    std::string input;
    Want want;
  };
  const Case cases[] = {
      {"everything",
       "https://user:pw@Example.COM:8443/a/b?q=1#frag",
       {"https", "user", "pw", HostKind::Domain, "example.com", 8443, "/a/b", "q=1", "frag",
        "https://example.com:8443"}},
      {"no query or fragment",
       "http://x",
       {"http", "", "", HostKind::Domain, "x", std::nullopt, "/", std::nullopt, std::nullopt,
        "http://x"}},
      {"empty query and fragment present",
       "http://x/?#",
       {"http", "", "", HostKind::Domain, "x", std::nullopt, "/", "", "", "http://x"}},
      {"ipv6 with port",
       "http://[::1]:8080",
       {"http", "", "", HostKind::Ipv6, "[::1]", 8080, "/", std::nullopt, std::nullopt,
        "http://[::1]:8080"}},
      {"ipv4",
       "https://127.1",
       {"https", "", "", HostKind::Ipv4, "127.0.0.1", std::nullopt, "/", std::nullopt, std::nullopt,
        "https://127.0.0.1"}},
      {"receive link",
       "PELMAR://receive?link=https%3A%2F%2Fx&token=a+b",
       {"pelmar", "", "", HostKind::Opaque, "receive", std::nullopt, "",
        "link=https%3A%2F%2Fx&token=a+b", std::nullopt, "null"}},
      {"no host",
       "pelmar:receive?link=abc",
       {"pelmar", "", "", HostKind::None, "", std::nullopt, "receive", "link=abc", std::nullopt,
        "null"}},
      {"file",
       "file:///tmp/x",
       {"file", "", "", HostKind::Empty, "", std::nullopt, "/tmp/x", std::nullopt, std::nullopt,
        "null"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto url = Url::parse(c.input);
    ASSERT_TRUE(url.ok()) << url.error().debug();
    EXPECT_EQ(url->scheme(), c.want.scheme);
    EXPECT_EQ(url->username(), c.want.username);
    EXPECT_EQ(url->password(), c.want.password);
    EXPECT_EQ(url->host_kind(), c.want.host_kind);
    EXPECT_EQ(url->host(), c.want.host);
    EXPECT_EQ(url->port(), c.want.port);
    EXPECT_EQ(url->path(), c.want.path);
    EXPECT_EQ(url->query(), c.want.query);
    EXPECT_EQ(url->fragment(), c.want.fragment);
    EXPECT_EQ(url->origin(), c.want.origin);
  }
}

TEST(UrlTest, ReceiveLinkQueryDecodes) {
  const auto url = Url::parse("pelmar://receive?link=https%3A%2F%2Fx&token=a+b");
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(parse_form_urlencoded(*url->query()), (Pairs{{"link", "https://x"}, {"token", "a b"}}));
}

TEST(FormUrlencodedTest, Parses) {
  struct Case {
    const char* name;
    std::string input;
    Pairs want;
  };
  const Case cases[] = {
      {"empty", "", {}},
      {"pairs in order", "a=1&b=2&a=3", {{"a", "1"}, {"b", "2"}, {"a", "3"}}},
      {"empty pieces skipped, missing parts empty",
       "&&a=&=b&c&",
       {{"a", ""}, {"", "b"}, {"c", ""}}},
      {"split at the first equals sign", "k=v=w", {{"k", "v=w"}}},
      {"plus and escapes decoded", "a+b=c%20d%2Bx", {{"a b", "c d+x"}}},
      {"broken escapes kept", "x=%zz%4", {{"x", "%zz%4"}}},
      {"invalid UTF-8 replaced", "x=%FF", {{"x", "\xEF\xBF\xBD"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_form_urlencoded(c.input), c.want);
  }
}

TEST(FormUrlencodedTest, SerializesExactBytes) {
  EXPECT_EQ(form_urlencode({{"paged", "1"}, {"cursor", "a b/c*-._~!'()+=&\xC3\xA9"}}),
            "paged=1&cursor=a+b%2Fc*-._%7E%21%27%28%29%2B%3D%26%C3%A9");
  EXPECT_EQ(form_urlencode({{"", ""}, {"", ""}}), "=&=");
  EXPECT_EQ(form_urlencode({}), "");
}

TEST(FormUrlencodedTest, RoundTripsEveryByte) {
  std::string every_ascii;
  for (int c = 1; c < 0x80; ++c) every_ascii += static_cast<char>(c);
  const Pairs pairs = {{every_ascii, "v\xE2\x82\xAC"}, {"k", every_ascii}, {"", ""}};
  EXPECT_EQ(parse_form_urlencoded(form_urlencode(pairs)), pairs);
}

TEST(EncodePathSegmentTest, EncodesOrRefuses) {
  struct Case {
    const char* name;
    std::string input;
    std::optional<std::string> want;  // none: refused
  };
  const Case cases[] = {
      {"plain id unchanged", "AbC-12_x.y~z", "AbC-12_x.y~z"},
      {"slash", "a/b", "a%2Fb"},
      {"query and fragment marks", "a?b#c", "a%3Fb%23c"},
      {"percent and space", "50% off", "50%25%20off"},
      {"non-ASCII bytes", "\xC3\xA9", "%C3%A9"},
      {"dots inside an id", "...", "..."},
      {"empty", "", std::nullopt},
      {"dot", ".", std::nullopt},
      {"dot dot", "..", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = encode_path_segment(c.input);
    if (c.want) {
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), CoreError::other("Invalid resource id."));
    }
  }
}

}  // namespace
}  // namespace pelmar::core
