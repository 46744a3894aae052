/*
 * Feeds deep links to parse_receive_link() and compares either the parsed link or the refusal
 * text. outcome() folds both results into one string, so a single table covers accepted and
 * refused links. Several rows break two rules at once to pin which refusal comes first.
 */
#include "shell/receive_links.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"

namespace pelmar::app {
namespace {

// The link's JSON form, or the refusal text.
std::string outcome(std::string_view text) {
  // The result holds either a ReceiveLink or a refusal string, and get_if tells them apart without
  // throwing.
  const auto parsed = parse_receive_link(text);
  if (const auto* link = std::get_if<ReceiveLink>(&parsed)) {
    return core::write_record(*link, core::JsonStyle::Compact);
  }
  return std::get<std::string>(parsed);
}

TEST(ReceiveLinksTest, ParsesAndRefusesByTheFirstBrokenRule) {
  // Exactly the largest token accepted; the rows that append one more `t` have 2049 characters and
  // are refused.
  const std::string token_2048(2048, 't');
  // 16 * 1024 + 1 characters that are no URL either, so the size refusal shows that length is
  // checked before parsing.
  const std::string long_text(16'385, 'x');
  struct Case {
    std::string name;
    std::string text;
    std::string want;
  };
  // In `decoded`, `+` and `%20` both become a space and `%2F` a slash. `bad link before bad token`
  // has no link and a token of 2049 characters, and the missing link is what gets reported.
  const Case cases[] = {
      {"trimmed", " \t pelmar://receive?link=abc \n", R"({"link":"abc","token":null})"},
      {"case of scheme and host", "PELMAR://Receive?link=abc", R"({"link":"abc","token":null})"},
      {"path and fragment ignored", "pelmar://receive/any/path?link=abc#frag",
       R"({"link":"abc","token":null})"},
      {"decoded", "pelmar://receive?link=a+b%2Fc&token=x%20y", R"({"link":"a b/c","token":"x y"})"},
      {"first link wins", "pelmar://receive?link=abc&link=def", R"({"link":"abc","token":null})"},
      {"empty token", "pelmar://receive?link=abc&token=", R"({"link":"abc","token":null})"},
      {"untrimmed link", "pelmar://receive?link=%20abc", R"({"link":" abc","token":null})"},
      {"largest token", "pelmar://receive?link=abc&token=" + token_2048,
       R"({"link":"abc","token":")" + token_2048 + "\"}"},
      {"token too large", "pelmar://receive?link=abc&token=" + token_2048 + "t",
       "receive token is too large"},
      {"too large before parsing", long_text, "deep link is too large"},
      {"not a url", "receive?link=abc", "invalid pelmar app link"},
      {"other host", "pelmar://receiver?link=abc", "unsupported pelmar app link"},
      {"other scheme", "https://receive?link=abc", "unsupported pelmar app link"},
      {"no host", "pelmar:receive?link=abc", "unsupported pelmar app link"},
      {"blank link", "pelmar://receive?link=%20%20", "missing transfer link"},
      {"empty link", "pelmar://receive?link=&token=x", "missing transfer link"},
      {"names are case-sensitive", "pelmar://receive?Link=abc", "missing transfer link"},
      {"bad link before bad token", "pelmar://receive?token=" + token_2048 + "t",
       "missing transfer link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(c.text), c.want);
  }
}

}  // namespace
}  // namespace pelmar::app
