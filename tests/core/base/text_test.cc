#include "base/text.h"

#include <gtest/gtest.h>

#include <string>

namespace pelmar::core {
namespace {

const std::string kReplacement = "\xEF\xBF\xBD";

std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(Utf8LossyTest, ReplacesEachMaximalInvalidSubpart) {
  struct Case {
    const char* name;
    std::string input;
    std::string want;
  };
  const Case cases[] = {
      {"ascii", "plain text", "plain text"},
      {"valid multibyte", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"truncated three-byte at end", "a\xE2\x82", "a" + kReplacement},
      {"truncated four-byte before ascii", "\xF0\x9F\x98x", kReplacement + "x"},
      {"truncated then valid lead", "\xE2\x82\xE2\x82\xAC", kReplacement + "\xE2\x82\xAC"},
      {"overlong two-byte", "\xC0\x80", repeat(kReplacement, 2)},
      {"overlong three-byte", "\xE0\x80\x80", repeat(kReplacement, 3)},
      {"surrogate", "\xED\xA0\x80", repeat(kReplacement, 3)},
      {"above U+10FFFF", "\xF4\x90\x80\x80", repeat(kReplacement, 4)},
      {"lone continuation", "a\x80z", "a" + kReplacement + "z"},
      {"bytes never in UTF-8", "\xF5\xFF", repeat(kReplacement, 2)},
      {"nul kept", std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf8_lossy(c.input), c.want);
  }
}

TEST(Utf8LossyTest, CharacterCutByAByteLimitBecomesOneReplacement) {
  const std::string body = std::string(299, 'a') + "\xE2\x82\xAC" + "tail";
  EXPECT_EQ(utf8_lossy(std::string_view(body).substr(0, 300)),
            std::string(299, 'a') + kReplacement);
}

TEST(TrimTest, UnicodeAndEcmaScriptSetsDiffer) {
  struct Case {
    const char* name;
    std::string input;
    std::string want_unicode;
    std::string want_ecmascript;
  };
  const Case cases[] = {
      {"ascii blanks", " \t\n a b \r\n\v\f", "a b", "a b"},
      {"empty", "", "", ""},
      {"only white space", " \xE3\x80\x80\xC2\xA0 ", "", ""},
      {"interior kept",
       "\xE3\x80\x80"
       "a \xE3\x80\x80 b"
       "\xE2\x80\xA8",
       "a \xE3\x80\x80 b", "a \xE3\x80\x80 b"},
      {"U+0085 only Unicode", "\xC2\x85x\xC2\x85", "x", "\xC2\x85x\xC2\x85"},
      {"U+FEFF only ECMAScript", "\xEF\xBB\xBFx\xEF\xBB\xBF", "\xEF\xBB\xBFx\xEF\xBB\xBF", "x"},
      {"U+200B in neither", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
      {"U+1680 and U+205F", "\xE1\x9A\x80x\xE2\x81\x9F", "x", "x"},
      // Invalid bytes are not white space, even when they look like the tail of one.
      {"stray continuation A0 kept", "x \xA0", "x \xA0", "x \xA0"},
      {"truncated U+2028 kept", " x \xE2\x80", "x \xE2\x80", "x \xE2\x80"},
      {"invalid lead kept", "\xE2\x80 x ", "\xE2\x80 x", "\xE2\x80 x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trim_unicode_whitespace(c.input), c.want_unicode);
    EXPECT_EQ(trim_ecmascript(c.input), c.want_ecmascript);
  }
}

TEST(Utf16LengthTest, CountsCodeUnits) {
  struct Case {
    const char* name;
    std::string input;
    std::size_t want;
  };
  const Case cases[] = {
      {"empty", "", 0},
      {"ascii", "abc", 3},
      {"two and three byte", "\xC3\xA9\xE2\x82\xAC", 2},
      {"astral counts two",
       "a\xF0\x9F\x98\x80"
       "b",
       4},
      {"hundred astral", repeat("\xF0\x9F\x98\x80", 100), 200},
      {"invalid subpart counts one", "\xF0\x9F\x98", 1},
      {"each stray byte counts one", "\xFF\xFF", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf16_length(c.input), c.want);
  }
}

TEST(FirstCharsTest, CutsAtCharacterBoundaries) {
  struct Case {
    const char* name;
    std::string input;
    std::size_t max_chars;
    std::string want;
  };
  const Case cases[] = {
      {"astral kept whole",
       "a\xF0\x9F\x98\x80"
       "bc",
       2, "a\xF0\x9F\x98\x80"},
      {"shorter text whole", "\xC3\xA9t\xC3\xA9", 10, "\xC3\xA9t\xC3\xA9"},
      {"zero", "abc", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(first_chars(c.input, c.max_chars), c.want);
  }
}

TEST(Utf8CompleteLengthTest, LeavesOutOnlyTheStartOfACharacterCutOffAtTheEnd) {
  struct Case {
    const char* name;
    std::string input;
    std::size_t want;
  };
  const Case cases[] = {
      {"empty", "", 0},
      {"whole characters", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 10},
      {"the lead byte of two", "ab\xC3", 2},
      {"two bytes of three", "ab\xE2\x82", 2},
      {"three bytes of four", "ab\xF0\x9F\x98", 2},
      // No bytes to come can make these a character: they are whole as they are.
      {"a byte that leads nothing", "ab\xFF", 3},
      {"a stray continuation byte", "ab\x82", 3},
      {"a lead byte and a byte that cannot follow it", "ab\xE0\x80", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf8_complete_length(c.input), c.want);
  }
}

TEST(EscapeUnprintableTest, ShowsControlsInvalidBytesAndBackslashesAsHex) {
  struct Case {
    const char* name;
    std::string input;
    std::string want;
  };
  const Case cases[] = {
      {"text and tab kept", "caf\xC3\xA9\t\xF0\x9F\x98\x80 ok", "caf\xC3\xA9\t\xF0\x9F\x98\x80 ok"},
      {"C0 controls, DEL and C1", std::string("\0\r\x1B[2J\x7F\xC2\x85\xC2\x9F", 11),
       "\\x00\\x0d\\x1b[2J\\x7f\\xc2\\x85\\xc2\\x9f"},
      {"a character just past C1 kept", "\xC2\xA0", "\xC2\xA0"},
      {"invalid bytes", "a\xFF\xE2\x82z", "a\\xff\\xe2\\x82z"},
      {"a backslash", "C:\\x41", "C:\\x5cx41"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(escape_unprintable(c.input), c.want);
  }
}

TEST(AsciiCaseTest, FoldsOnlyAsciiLetters) {
  EXPECT_EQ(ascii_lower("R2-Zz\xC3\x84"), "r2-zz\xC3\x84");
  EXPECT_TRUE(ascii_iequals("Complete", "cOMPLETE"));
  EXPECT_FALSE(ascii_iequals("\xC3\x84", "\xC3\xA4"));
  EXPECT_FALSE(ascii_iequals("r2", "r2 "));
}

}  // namespace
}  // namespace pelmar::core
