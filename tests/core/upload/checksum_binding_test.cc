/*
 * Checks when a presigned URL counts as bound to one CRC-32, and how query values and the list of
 * signed headers are read from a URL. The checksum the server reports must equal the expected one,
 * and the URL must carry it as a query value or leave it to a request header that the signature
 * covers. Each test loops over a table and names the row in its trace.
 */
#include "upload/checksum_binding.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pelmar::core {
namespace {

// The CRC-32 0x0000ABCD, and another.
constexpr const char* kExpected = "AACrzQ==";
// Also well-formed base64 of four bytes, so it fails as a mismatch and not as an invalid checksum.
constexpr const char* kOther = "EjRWeA==";
// Already has a query, so the rows append their parameters with "&".
constexpr const char* kBase = "https://store.example/bucket/key?X-Amz-Signature=abc";

TEST(CheckCrc32Binding, RequiresTheExpectedChecksumBoundByTheUrl) {
  using Headers = std::map<std::string, std::string>;
  const std::string base = kBase;
  struct Case {
    const char* name;
    std::string url;
    // None means that the server sent no checksum, which has an error of its own, apart from a
    // wrong text.
    std::optional<std::string> server;
    Headers headers;
    std::optional<std::string> want_error;  // none: the binding holds
  };
  // %3D is the escaped "=" of the padding, so query values are decoded before they are compared.
  // The long list decodes to "Host; X-Amz-Checksum-CRC32 ;x-amz-date": its names are trimmed and
  // matched in any case, but the server's checksum text is not trimmed. A header is enough when
  // the URL has no list, yet not when a list leaves it out. "AAAAAAA=" holds 7 * 6 = 42 bits,
  // which is five whole bytes.
  const Case cases[] = {
      {"query value, no header",
       base + "&x-amz-checksum-crc32=AACrzQ%3D%3D",
       kExpected,
       {},
       std::nullopt},
      {"query value with another text",
       base + "&x-amz-checksum-crc32=EjRWeA%3D%3D",
       kExpected,
       {},
       "signed CRC32 mismatch for part 3"},
      {"header signed among other names, any case, blanks around",
       base + "&X-Amz-SignedHeaders=Host%3B%20X-Amz-Checksum-CRC32%20%3Bx-amz-date",
       kExpected,
       {{"X-Amz-Checksum-Crc32", kExpected}},
       std::nullopt},
      {"header while the URL names no signed headers",
       base,
       kExpected,
       {{"x-amz-checksum-crc32", kExpected}},
       std::nullopt},
      {"header not among the signed headers",
       base + "&X-Amz-SignedHeaders=host",
       kExpected,
       {{"X-Amz-Checksum-Crc32", kExpected}},
       "presigned URL does not cryptographically bind CRC32 for part 3"},
      {"no header and no query value",
       base,
       kExpected,
       {},
       "presigned URL does not cryptographically bind CRC32 for part 3"},
      {"header with another text even though the query binds",
       base + "&x-amz-checksum-crc32=AACrzQ%3D%3D",
       kExpected,
       {{"x-amz-checksum-crc32", kOther}},
       "signed CRC32 mismatch for part 3"},
      {"server text differs",
       base + "&x-amz-checksum-crc32=AACrzQ%3D%3D",
       kOther,
       {},
       "signed CRC32 mismatch for part 3"},
      {"server text equal only after trimming",
       base + "&x-amz-checksum-crc32=AACrzQ%3D%3D",
       " AACrzQ== ",
       {},
       "signed CRC32 mismatch for part 3"},
      {"server text of five bytes",
       base + "&x-amz-checksum-crc32=AACrzQ%3D%3D",
       "AAAAAAA=",
       {},
       "invalid CRC32 checksum from server: expected four bytes"},
      {"header text without its padding",
       base,
       kExpected,
       {{"x-amz-checksum-crc32", "AACrzQ"}},
       "invalid CRC32 checksum from server: Invalid padding"},
      {"server omitted the checksum",
       base + "&x-amz-checksum-crc32=AACrzQ%3D%3D",
       std::nullopt,
       {},
       "server omitted the CRC32 field for part 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The last argument is a label that is pasted into the messages.
    const Status got = check_crc32_binding(c.url, c.server, c.headers, kExpected, "part 3");
    if (c.want_error) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), CoreError::other(*c.want_error)) << got.error().text();
    } else {
      EXPECT_TRUE(got.ok()) << got.error().text();
    }
  }
}

TEST(QueryParam, FindsTheFirstDecodedValueIgnoringCase) {
  struct Case {
    const char* name;
    const char* url;
    const char* param;
    std::optional<std::string> want;
  };
  // A bare "+" stands for a blank, so a plus sign in base64 text must arrive as %2B: "a%2Bb%3D"
  // gives "a+b=", while "a+b" gives "a b". A name without "=" is present with an empty value,
  // which differs from an absent one.
  const Case cases[] = {
      {"name in another case, value decoded", "https://h/p?X-AMZ-Checksum-CRC32=a%2Bb%3D",
       "x-amz-checksum-crc32", "a+b="},
      {"plus is a space", "https://h/p?k=a+b", "k", "a b"},
      {"first of two", "https://h/p?k=1&K=2", "k", "1"},
      {"empty pieces skipped, no value", "https://h/p?&&k", "k", ""},
      {"a longer name does not match", "https://h/p?kk=1", "k", std::nullopt},
      {"the fragment is not the query", "https://h/p?a=1#k=2", "k", std::nullopt},
      {"no query", "https://h/p", "k", std::nullopt},
      {"not a URL", "store/p?k=1", "k", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(query_param(c.url, c.param), c.want);
  }
}

TEST(SignedHeaders, SplitsTrimsAndLowerCasesTheList) {
  using Names = std::vector<std::string>;
  struct Case {
    const char* name;
    const char* url;
    // None means the parameter is absent, an empty list that it names nothing. The binding check
    // needs the difference, because a header counts without a list but not when a list omits it.
    std::optional<Names> want;
  };
  // The third value decodes to " Host ;; X-Amz-Date ;". Split at ";" it gives four pieces, of
  // which two are empty and dropped.
  const Case cases[] = {
      {"absent", "https://h/p?a=1", std::nullopt},
      {"plain list", "https://h/p?X-Amz-SignedHeaders=host%3Bx-amz-date",
       Names{"host", "x-amz-date"}},
      {"blanks and empty pieces", "https://h/p?x-amz-signedheaders=%20Host%20%3B%3B+X-Amz-Date+%3B",
       Names{"host", "x-amz-date"}},
      {"present but empty", "https://h/p?X-Amz-SignedHeaders=", Names{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(signed_headers(c.url), c.want);
  }
}

}  // namespace
}  // namespace pelmar::core
