/*
 * Checks the bookkeeping of an upload in parts: which parts reported as completed are kept, how a
 * file is cut into parts, and which signed part URLs are refused. Parts are numbered from 1, and
 * the last one may be shorter than the rest.
 */
#include "upload/file_content_upload.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/crc32.h"
#include "upload/part_workers.h"

namespace pelmar::core {
namespace {

TEST(ParseCompletedPartsTest, KeepsCheckedPartsAndRefusesBadOnes) {
  const std::string crc = crc32_base64(0x12345678);
  struct Case {
    std::string name;
    std::vector<PartEtag> parts;
    std::string want_error;  // empty: success
    // Compared only in rows that expect success.
    std::size_t want_kept = 0;
  };
  // The loop passes a count of 3, so 1 to 3 are valid numbers. A part without a checksum is
  // dropped without an error. "AAAA" is valid base64 but gives three bytes.
  const std::vector<Case> cases = {
      {"two good parts", {{1, "e1", crc}, {3, "e3", crc}}, "", 2},
      {"no checksum: sent again", {{1, "e1", std::nullopt}, {2, "e2", crc}}, "", 1},
      {"part 0", {{0, "e", crc}}, "server returned invalid completed part 0"},
      {"beyond the count", {{4, "e", crc}}, "server returned invalid completed part 4"},
      {"blank etag", {{2, "  ", crc}}, "server returned invalid completed part 2"},
      {"twice", {{2, "a", crc}, {2, "b", crc}}, "server returned duplicate completed part 2"},
      {"undecodable checksum", {{2, "a", "AAAA"}},
       "invalid CRC32 checksum from server: expected four bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<CompletedPartMap> parsed = parse_completed_parts(c.parts, 3);
    if (c.want_error.empty()) {
      ASSERT_TRUE(parsed.ok()) << parsed.error().debug();
      EXPECT_EQ(parsed->size(), c.want_kept);
    } else {
      ASSERT_FALSE(parsed.ok());
      EXPECT_EQ(parsed.error(), CoreError::other(c.want_error));
    }
  }
}

TEST(PartSpanTest, FoldedPartChecksumsEqualTheWholeFile) {
  std::string bytes(23, '\0');
  // Gives 23 different values, 1 to 155, so a shifted or swapped part shows in the checksum.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + 1);
  for (std::uint64_t part_size : {1u, 5u, 10u, 23u}) {
    SCOPED_TRACE(part_size);
    // Rounds up: parts of 5 give (23 + 4) / 5 = 5, the last one with 3 bytes.
    const auto count = static_cast<std::uint32_t>((bytes.size() + part_size - 1) / part_size);
    // The CRC-32 of no bytes is 0, so the first combine gives the checksum of part 1.
    std::uint32_t folded = 0;
    std::uint64_t covered = 0;
    for (std::uint32_t n = 1; n <= count; ++n) {
      const PartSpan span = part_span(n, bytes.size(), part_size, count);
      // Each part must start where the ones before it end, without gap or overlap.
      EXPECT_EQ(span.offset, covered);
      covered += span.length;
      // Combining needs the length of the second piece, here the part just read.
      folded = crc32_combine(folded, crc32_of(bytes.substr(span.offset, span.length)), span.length);
    }
    EXPECT_EQ(covered, bytes.size());
    EXPECT_EQ(folded, crc32_of(bytes));
  }
}

TEST(CheckSignedPartUrlTest, RefusesPartsOutsideThePlan) {
  struct Case {
    std::string name;
    std::uint32_t part_number;
    std::optional<std::uint64_t> content_length;
    std::string want;
  };
  // 12 bytes in parts of 5: the last part holds 2.
  const std::vector<Case> cases = {
      {"part 0", 0, std::nullopt, "server signed invalid part 0 (expected 1-3)"},
      {"part 4", 4, std::nullopt, "server signed invalid part 4 (expected 1-3)"},
      {"full length for the short last part", 3, 5,
       "signed URL length mismatch for part 3: expected 2, got 5"},
      {"wrong middle length", 2, 4, "signed URL length mismatch for part 2: expected 5, got 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SignedPartUrl part{c.part_number, "http://127.0.0.1/o", c.content_length, std::nullopt,
                             {}};
    // File size, part size and part count come first. The part carries no checksum, yet the error
    // reported is the one about its number or length.
    const Status checked = check_signed_part_url(12, 5, 3, part, crc32_base64(1));
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error(), CoreError::other(c.want));
  }
}

}  // namespace
}  // namespace pelmar::core
