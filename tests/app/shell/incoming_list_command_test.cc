/*
 * Lists the packages sent to an account and checks the answer both as parsed JSON and as raw text.
 * One test sends a package from the first account, switches to the recipient and reads the list
 * there; the other collects the error texts for bad cursors and for a signed-out client.
 */
#include <gtest/gtest.h>

#include <string>

#include "app/shell/transfer_rig_support.h"
#include "base/json.h"
#include "shell/transfer_commands.h"

namespace pelmar::app {
namespace {

using testing::json_of;

class ListIncomingTest : public testing::TransferCommandsTest {};

TEST_F(ListIncomingTest, APackageSentToTheAccountIsListedAsTheServiceGaveIt) {
  EXPECT_EQ(list_incoming(state(), "{}").text(), R"({"packages":[],"nextCursor":null})");
  const std::string note = put_source("note.txt", "for you");
  const core::Json sent =
      send({{"paths", {note}}, {"title", "Hello"}, {"recipientEmails", {std::string(kRecipient)}}});
  ASSERT_TRUE(sent.is_object());

  // The list belongs to whoever is signed in, so the recipient has to take over before the package
  // can show up.
  switch_account(kRecipient);
  const core::Json page = json_of(list_incoming(state(), R"({"cursor":null})"));

  ASSERT_TRUE(page.is_object());
  EXPECT_EQ(page["nextCursor"], nullptr);
  ASSERT_EQ(page["packages"].size(), 1u);
  const core::Json& package = page["packages"][0];
  EXPECT_EQ(package["title"], "Hello");
  EXPECT_TRUE(package["closed"].is_boolean());
  EXPECT_TRUE(package["id"].is_string());
  EXPECT_TRUE(package["status"].is_string());
  EXPECT_TRUE(package["folderName"].is_string());
  ASSERT_EQ(package["files"].size(), 1u);
  EXPECT_EQ(package["files"][0]["name"], "note.txt");
  // "for you" is seven bytes, counting the space.
  EXPECT_EQ(package["files"][0]["sizeBytes"], 7);
  EXPECT_TRUE(package["files"][0]["crc32"].is_string());
  // Members in the page's order: compare the raw answer's prefix.
  const std::string raw = list_incoming(state(), "{}").text();
  // With position 0, rfind can match only at the very start, so 0 means the prefix is there.
  EXPECT_EQ(raw.rfind(R"({"packages":[{"id":")", 0), 0u) << raw;
}

TEST_F(ListIncomingTest, FailuresAreTheClientsUserTexts) {
  // A string that is no valid cursor gets the client's own text, while a number already fails as
  // an argument.
  EXPECT_EQ(list_incoming(state(), R"({"cursor":"not a cursor"})").text(), "Invalid resource id.");
  EXPECT_EQ(list_incoming(state(), R"({"cursor":7})")
                .text()
                .rfind("invalid args `cursor` for command `list_incoming`: ", 0),
            0u);
  sign_out();
  EXPECT_EQ(list_incoming(state(), "{}").text(), "not signed in");
}

}  // namespace
}  // namespace pelmar::app
