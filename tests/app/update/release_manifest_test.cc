/*
 * Tests how an update server's JSON answer becomes an offer: version ranking, publication dates
 * and the manifest as a whole. The version and date tests call their parsers directly. The
 * manifest tests then pass complete bodies to read_release_manifest, with 0.1.24 as the running
 * version and AppImage as the package kind. There the outcome has three forms: an error, success
 * with nothing to offer, or success with an offer. The tests share no state, so they can run in
 * any order.
 */
#include "update/release_manifest.h"

#include <gtest/gtest.h>

#include <string>

#include "update/pub_date.h"
#include "update/semver.h"

namespace pelmar::update {
namespace {

// Build metadata counts here, although the SemVer standard leaves it out of precedence: 0.1.24 <
// 0.1.24+1 < 0.1.24+2 < 0.1.24+10 < 0.1.24+a. Numeric identifiers compare as numbers, so beta.2 is
// below beta.11, and a number ranks below a word, so alpha.1 is below alpha.beta. A new entry must
// fit strictly between its neighbours.
TEST(SemVerTest, Precedence) {
  // Each version ranks strictly below the next.
  const char* ordered[] = {"0.1.23",      "0.1.24-alpha",  "0.1.24-alpha.1", "0.1.24-alpha.beta",
                           "0.1.24-beta", "0.1.24-beta.2", "0.1.24-beta.11", "0.1.24-rc.1",
                           "0.1.24",      "0.1.24+1",      "0.1.24+2",       "0.1.24+10",
                           "0.1.24+a",    "0.1.25",        "0.2.0",          "1.0.0"};
  // Only neighbours are compared: 16 entries give 15 pairs, and the bound i + 1 keeps the second
  // index inside the array.
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    SCOPED_TRACE(std::string(ordered[i]) + " < " + ordered[i + 1]);
    const auto a = SemVer::parse(ordered[i]);
    const auto b = SemVer::parse(ordered[i + 1]);
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(compare(*a, *b) < 0);
    EXPECT_TRUE(compare(*b, *a) > 0);
    EXPECT_EQ(a->to_string(), ordered[i]);
  }
}

TEST(SemVerTest, RefusesWhatIsNotSemVer) {
  // Covers missing and surplus parts, leading zeros, empty identifiers ("1.2.3-", "a..b"),
  // characters outside the alphabet, surrounding spaces, and a major number too large for 64 bits.
  for (const char* text :
       {"", "1", "1.2", "1.2.3.4", "v1.2.3", "01.2.3", "1.02.3", "1.2.3-", "1.2.3-01", "1.2.3-a..b",
        "1.2.3+", "1.2.3-a_b", " 1.2.3", "1.2.3 ", "99999999999999999999.0.0"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(SemVer::parse(text));
  }
  // Leading zeros are barred from numeric pre-release identifiers of more than one digit, not from
  // a lone 0, and not from build metadata such as 001.
  EXPECT_TRUE(SemVer::parse("1.2.3-0.a+001.b"));
}

TEST(PubDateTest, Formats) {
  struct Case {
    const char* in;
    const char* want;
  };
  // The local time and its offset are kept, not converted to UTC. The hour loses its leading zero
  // while minutes and seconds keep theirs. The fraction loses trailing zeros but keeps one digit,
  // so .120 becomes .12 and no fraction becomes .0. Digits past the ninth are dropped, which turns
  // .000000000001 into .0.
  const Case cases[] = {
      {"2025-03-04T09:05:00Z", "2025-03-04 9:05:00.0 +00:00:00"},
      {"2025-12-31T23:59:59.120+02:00", "2025-12-31 23:59:59.12 +02:00:00"},
      {"2025-01-02T03:04:05-05:30", "2025-01-02 3:04:05.0 -05:30:00"},
      {"2024-02-29t00:00:00.000000000001z", "2024-02-29 0:00:00.0 +00:00:00"},
      {"2025-06-01T12:00:00.123456789-00:00", "2025-06-01 12:00:00.123456789 +00:00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = format_pub_date(c.in);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
  // Among these, 2025 is no leap year, hour 24 is out of range, a point needs digits after it, and
  // the offset needs its colon.
  for (const char* bad :
       {"2025-03-04", "2025-03-04T09:05:00", "2025-02-29T00:00:00Z", "2025-13-01T00:00:00Z",
        "2025-03-04T24:00:00Z", "2025-03-04T09:05:00.Z", "2025-03-04T09:05:00+0200",
        "2025-03-04 09:05:00Z", "2025-03-04T09:05:00Zx"}) {
    SCOPED_TRACE(bad);
    auto got = format_pub_date(bad);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().text().starts_with("invalid value for `pub_date`: "));
  }
}

TEST(ReleaseManifestTest, Answers) {
  const SemVer current = *SemVer::parse("0.1.24");
  const std::string entry = R"({"url":"https://u.example/p.AppImage","signature":"c2ln"})";
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> want_version;  // nullopt: nothing offered
    std::string want_error;                   // set: fails with this text
  };
  // The row offering 0.1.24 for linux-aarch64 alone expects the platform error although that
  // version is not newer, so a missing platform must be reported before the version can end the
  // matter as "nothing offered".
  const Case cases[] = {
      {"newer", R"({"version":"0.1.25","platforms":{"linux-x86_64-appimage":)" + entry + "}}",
       "0.1.25", ""},
      {"name is read as version", R"({"name":"0.1.25","platforms":{"linux-x86_64":)" + entry + "}}",
       "0.1.25", ""},
      {"equal", R"({"version":"0.1.24","platforms":{"linux-x86_64":)" + entry + "}}", std::nullopt,
       ""},
      {"pre-release of the running version",
       R"({"version":"0.1.24-beta.1","platforms":{"linux-x86_64":)" + entry + "}}", std::nullopt,
       ""},
      {"single-platform form",
       R"({"version":"1.0.0","url":"https://u.example/p","signature":"c2ln"})", "1.0.0", ""},
      {"single-platform without url", R"({"version":"1.0.0","signature":"c2ln"})", std::nullopt,
       "the `url` field was not set on the updater response"},
      {"single-platform without signature", R"({"version":"1.0.0","url":"https://u.example/p"})",
       std::nullopt, "the `signature` field was not set on the updater response"},
      {"only another architecture, not newer",
       R"({"version":"0.1.24","platforms":{"linux-aarch64":)" + entry + "}}", std::nullopt,
       "None of the fallback platforms `[\"linux-x86_64-appimage\", \"linux-x86_64\"]` were found "
       "in the response `platforms` object"},
      {"entry without signature",
       R"({"version":"0.1.25","platforms":{"linux-x86_64":{"url":"https://u.example/p"}}})",
       std::nullopt, std::string(kInvalidManifest)},
      {"bad pub_date",
       R"({"version":"0.1.25","pub_date":"yesterday","platforms":{"linux-x86_64":)" + entry + "}}",
       std::nullopt, "invalid value for `pub_date`: "},
      {"not semver", R"({"version":"v0.1.25","url":"https://u.example/p","signature":"c2ln"})",
       std::nullopt, std::string(kInvalidManifest)},
      {"no version", R"({"url":"https://u.example/p","signature":"c2ln"})", std::nullopt,
       std::string(kInvalidManifest)},
      {"not JSON", "<html>", std::nullopt, std::string(kInvalidManifest)},
      {"relative url", R"({"version":"0.1.25","url":"/p","signature":"c2ln"})", std::nullopt,
       std::string(kInvalidManifest)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = read_release_manifest(c.body, current, PackageKind::AppImage);
    // An empty want_error means success. It has to be tested first, because starts_with("") is
    // true for any text.
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().text().starts_with(c.want_error)) << got.error().text();
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    // The result wraps an optional: the outer layer tells failure from success, the inner one
    // whether there is an offer. For the "equal" row the outer holds and the inner is empty, which
    // gives nullopt.
    EXPECT_EQ(got->has_value() ? std::optional<std::string>((*got)->version) : std::nullopt,
              c.want_version);
  }
}

// The generic entry comes first in the body, so a reader that took the first usable platform would
// return the wrong url and signature.
TEST(ReleaseManifestTest, CarriesNotesDateAndTheMostSpecificPlatform) {
  const std::string body =
      R"({"version":"0.1.25","notes":"Faster.","pub_date":"2025-03-04T09:05:00Z","platforms":{)"
      R"("linux-x86_64":{"url":"https://u.example/generic","signature":"Zw=="},)"
      R"("linux-x86_64-appimage":{"url":"https://u.example/appimage","signature":"YQ=="}}})";
  auto got = read_release_manifest(body, *SemVer::parse("0.1.24"), PackageKind::AppImage);
  ASSERT_TRUE(got && got->has_value());
  const OfferedUpdate& offer = **got;
  EXPECT_EQ(offer.notes, "Faster.");
  EXPECT_EQ(offer.pub_date, "2025-03-04 9:05:00.0 +00:00:00");
  EXPECT_EQ(offer.url, "https://u.example/appimage");
  EXPECT_EQ(offer.signature, "YQ==");
}

}  // namespace
}  // namespace pelmar::update
