/*
 * Checks the JSON body of the finalize request byte for byte, the limits that refuse a job, and
 * the SHA-256 digest over a body and a request id. build_finalize_request turns an UploadJob into
 * bytes or into an error, and finalize_body_sha256 hashes such bytes together with the id. The
 * digest covers the exact bytes, so key order, trimming and escapes all matter to it. Text limits
 * count UTF-16 units, in which a character above U+FFFF takes two.
 */
#include "upload/finalize_body.h"

#include <string>

#include <gtest/gtest.h>

namespace pelmar::core {
namespace {

std::string repeat(std::string_view unit, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += unit;
  return out;
}

constexpr std::string_view kAstral = "\xf0\x9f\x98\x80";  // U+1F600, two UTF-16 units
// U+3000, which is trimmed like a blank, as is the byte order mark below.
constexpr std::string_view kIdeographicSpace = "\xe3\x80\x80";
constexpr std::string_view kByteOrderMark = "\xef\xbb\xbf";
constexpr std::string_view kNextLine = "\xc2\x85";  // not in the trim set

// Several rows sit exactly on a limit. The title with blanks is 204 units long and passes because
// it is trimmed to 200 first; 100 characters above U+FFFF make 200 units, and four of them make
// the 8 that a password needs.
TEST(FinalizeBodyTest, AcceptedJobsGiveExactBytes) {
  struct Case {
    std::string name;
    UploadJob job;
    // In the raw literals a backslash stands for itself, so \n there is the two-character JSON
    // escape. Bytes such as \xc3\xa9 need an ordinary literal, which is why one expected text is
    // put together from several.
    std::string want;
  };
  // In the row with every key, the password keeps its two leading blanks and reaches 9 units,
  // where the trimmed text would have 7 and be refused. The sender loses a no-break space
  // (\xc2\xa0) in front. The control byte \x01 is escaped, but "/" and the accented letter stay as
  // they are. An expiry of 0 is written because it is set, while blank texts drop out.
  const Case cases[] = {
      {"no options is the empty object (the watch session's body)", UploadJob{}, "{}"},
      {"paths are not part of the body", UploadJob{.paths = {"/home/u/a.txt"}}, "{}"},
      {"every key, in byte order, trimmed where the rules say",
       UploadJob{.title = " \tQ3 report\n",
                 .message = "Hi \"you\"\nsee a/b \xc3\xa9\x01",
                 .password = "  letters",
                 .sender_email = "\xc2\xa0me@example.com ",
                 .recipient_emails = {" x ", "", "   ", "y"},
                 .expires_in_hours = 0},
       R"({"expiresInHours":0,"message":"Hi \"you\"\nsee a/b )"
       "\xc3\xa9"
       R"(\u0001","password":"  letters","recipientEmails":["x","y"],)"
       R"("senderEmail":"me@example.com","title":"Q3 report"})"},
      {"blank texts and blank recipients are left out",
       UploadJob{
           .title = std::string(" ") + std::string(kIdeographicSpace) + std::string(kByteOrderMark),
           .message = "",
           .password = "",
           .sender_email = "  ",
           .recipient_emails = {" ", "\t"}},
       "{}"},
      {"next line is not white space", UploadJob{.title = std::string(kNextLine)},
       R"({"title":")" + std::string(kNextLine) + R"("})"},
      {"title of 200 units with blanks around",
       UploadJob{.title = "  " + std::string(200, 't') + "  "},
       R"({"title":")" + std::string(200, 't') + R"("})"},
      {"title of 100 characters above U+FFFF", UploadJob{.title = repeat(kAstral, 100)},
       R"({"title":")" + repeat(kAstral, 100) + R"("})"},
      {"message of 5000 units", UploadJob{.message = std::string(5000, 'm')},
       R"({"message":")" + std::string(5000, 'm') + R"("})"},
      {"password of 128 units", UploadJob{.password = std::string(128, 'p')},
       R"({"password":")" + std::string(128, 'p') + R"("})"},
      {"password of four characters above U+FFFF counts 8",
       UploadJob{.password = repeat(kAstral, 4)},
       R"({"password":")" + repeat(kAstral, 4) + R"("})"},
      {"largest expiry", UploadJob{.expires_in_hours = 4294967295u},
       R"({"expiresInHours":4294967295})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto body = build_finalize_request(c.job);
    ASSERT_TRUE(body.ok()) << body.error().debug();
    EXPECT_EQ(body->bytes, c.want);
  }
}

TEST(FinalizeBodyTest, RefusedJobsReportTheFirstFailingField) {
  struct Case {
    std::string name;
    UploadJob job;
    std::string want;
  };
  // Most rows go one step past a limit, such as 101 characters above U+FFFF, which make 202 units.
  // The last two rows break two limits at once and fix the order in which fields are checked:
  // title and message both come before the password.
  const Case cases[] = {
      {"title of 201 units", UploadJob{.title = std::string(201, 't')},
       "title must be at most 200 characters"},
      {"title of 101 characters above U+FFFF", UploadJob{.title = repeat(kAstral, 101)},
       "title must be at most 200 characters"},
      {"message of 5001 units", UploadJob{.message = std::string(5001, 'm')},
       "message must be at most 5000 characters"},
      {"password of seven letters", UploadJob{.password = "letters"},
       "password must be 8-128 characters"},
      {"password of 129 units", UploadJob{.password = std::string(129, 'p')},
       "password must be 8-128 characters"},
      {"title is checked before the password",
       UploadJob{.title = std::string(201, 't'), .password = "short"},
       "title must be at most 200 characters"},
      {"message is checked before the password",
       UploadJob{.message = std::string(5001, 'm'), .password = "short"},
       "message must be at most 5000 characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto body = build_finalize_request(c.job);
    ASSERT_FALSE(body.ok());
    EXPECT_EQ(body.error(), CoreError::other(c.want));
  }
}

// Computed independently over the exact input bytes:
//   { printf 'pelmar-finalize-body-v2\0'; printf '3f2a9c1e7b4d4e8a9c610d5e2f7a8b90' | xxd -r -p;
//     printf '%s' '{"expiresInHours":24,"title":"Q3 report"}'; } | sha256sum
constexpr std::string_view kFinalizeBody = R"({"expiresInHours":24,"title":"Q3 report"})";
// The hashed input is three pieces in a row: the prefix with its closing zero byte, the id as 16
// raw bytes, which xxd makes from the 32 hex digits, and the body. A change to any of them breaks
// this constant.
constexpr std::string_view kFinalizeDigest =
    "4b7cbe2d27f9ec81284bd21a3cb72fc070baf40c2b8ba240b697ab6a3c1e3ea9";

TEST(FinalizeBodyDigestTest, EveryNotationOfTheIdGivesTheSameDigest) {
  // Case, braces, hyphens and the URN prefix don't alter the 16 bytes of the id. Hashing the id as
  // text would give a different digest for each notation.
  const char* ids[] = {
      "3f2a9c1e-7b4d-4e8a-9c61-0d5e2f7a8b90",          "3F2A9C1E-7B4D-4E8A-9C61-0D5E2F7A8B90",
      "{3f2a9c1e-7b4d-4e8a-9c61-0d5e2f7a8b90}",        "3f2a9c1e7b4d4e8a9c610d5e2f7a8b90",
      "urn:uuid:3f2a9c1e-7b4d-4e8a-9c61-0d5e2f7a8b90",
  };
  for (const char* id : ids) {
    SCOPED_TRACE(id);
    const auto digest = finalize_body_sha256(kFinalizeBody, id);
    ASSERT_TRUE(digest.ok()) << digest.error().debug();
    EXPECT_EQ(*digest, kFinalizeDigest);
  }
}

TEST(FinalizeBodyDigestTest, BuiltBodyHashesAsItsBytes) {
  // Ties the two functions together: the fixed digest holds for the builder's real output, not
  // just for a literal written by hand.
  const auto body = build_finalize_request(UploadJob{.title = "Q3 report", .expires_in_hours = 24});
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(body->bytes, kFinalizeBody);
  EXPECT_EQ(*finalize_body_sha256(body->bytes, "3f2a9c1e-7b4d-4e8a-9c61-0d5e2f7a8b90"),
            kFinalizeDigest);
}

// Each call changes one character, 24 to 25 in the body and then the last digit of the id from 0
// to 1, which shows that both inputs enter the hash.
TEST(FinalizeBodyDigestTest, AnyChangedByteChangesTheDigest) {
  EXPECT_NE(*finalize_body_sha256(R"({"expiresInHours":25,"title":"Q3 report"})",
                                  "3f2a9c1e-7b4d-4e8a-9c61-0d5e2f7a8b90"),
            kFinalizeDigest);
  EXPECT_NE(*finalize_body_sha256(kFinalizeBody, "3f2a9c1e-7b4d-4e8a-9c61-0d5e2f7a8b91"),
            kFinalizeDigest);
}

TEST(FinalizeBodyDigestTest, RefusesIdsThatAreNotUuids) {
  // The id must match as a whole. A leading blank is not trimmed, the fourth id has 31 hex digits
  // instead of 32, and the last has the right length but ends in "g", which is no hex digit.
  const char* ids[] = {"", "not-a-uuid", " 3f2a9c1e-7b4d-4e8a-9c61-0d5e2f7a8b90",
                       "3f2a9c1e-7b4d-4e8a-9c61-0d5e2f7a8b9",
                       "3f2a9c1e-7b4d-4e8a-9c61-0d5e2f7a8b9g"};
  for (const char* id : ids) {
    SCOPED_TRACE(id);
    const auto digest = finalize_body_sha256(kFinalizeBody, id);
    ASSERT_FALSE(digest.ok());
    // The message is the same for every bad id and does not repeat the id.
    EXPECT_EQ(digest.error(), CoreError::other("resume state has an invalid creation request id"));
  }
}

}  // namespace
}  // namespace pelmar::core
