#include "base/uuid.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace pelmar::core {
namespace {

TEST(NewUuidV4Test, LowerCaseVersionFourWithVariantBits) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = new_uuid_v4();
    SCOPED_TRACE(id);
    ASSERT_EQ(id.size(), 36u);
    for (std::size_t j = 0; j < id.size(); ++j) {
      const char c = id[j];
      if (j == 8 || j == 13 || j == 18 || j == 23) {
        EXPECT_EQ(c, '-');
      } else {
        EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
      }
    }
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
    EXPECT_TRUE(is_canonical_uuid(id));
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(ParseUuidTest, CommonNotations) {
  const UuidBytes want = {0x12, 0x3e, 0x45, 0x67, 0xe8, 0x9b, 0x12, 0xd3,
                          0xa4, 0x56, 0x42, 0x66, 0x14, 0x17, 0x40, 0x00};
  struct Case {
    const char* input;
    bool ok;
    bool canonical;
  };
  const Case cases[] = {
      {"123e4567-e89b-12d3-a456-426614174000", true, true},
      {"123E4567-E89B-12D3-A456-426614174000", true, true},
      {"123e4567e89b12d3a456426614174000", true, false},
      {"{123e4567-e89b-12d3-a456-426614174000}", true, false},
      {"urn:uuid:123e4567-e89b-12d3-a456-426614174000", true, false},
      {"123e4567-e89b12d3-a456-4266-14174000", false, false},
      {"123e4567-e89b-12d3-a456-42661417400g", false, false},
      {"123e4567-e89b-12d3-a456-42661417400", false, false},
      {" 123e4567-e89b-12d3-a456-42661417400", false, false},
      {"{123e4567-e89b-12d3-a456-426614174000)", false, false},
      {"{123e4567e89b12d3a456426614174000}", false, false},
      {"urn:uuid:123e4567e89b12d3a456426614174000", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const std::optional<UuidBytes> got = parse_uuid(c.input);
    EXPECT_EQ(got.has_value(), c.ok);
    if (got && c.ok) {
      EXPECT_EQ(*got, want);
    }
    EXPECT_EQ(is_canonical_uuid(c.input), c.canonical);
  }
}

}  // namespace
}  // namespace pelmar::core
