/*
 * Checks how pasted text becomes a transfer slug, and how that slug becomes a download with its
 * file list. The parser cases need no service; the fixture tests upload files to the development
 * service through send(), then pass the returned link or slug to resolve_transfer and read the
 * answer as JSON. A locked transfer is seen in three states: password asked for, password refused,
 * and opened by password or handoff token. The last test pins the error texts that tell a
 * malformed link, an unknown transfer and a badly typed argument apart.
 */
#include "shell/transfer_link_resolution.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <variant>
#include <vector>

#include "api/download_requests.h"
#include "app/shell/transfer_rig_support.h"
#include "base/json.h"
#include "base/url.h"
#include "shell/receive_links.h"
#include "shell/transfer_commands.h"

namespace pelmar::app {
namespace {

using testing::json_of;

TEST(ParseTransferSlugTest, TakesTheSlugAfterTheFirstMarkerOrTheWholeText) {
  struct Case {
    const char* link;
    const char* want;  // nullptr: refused
  };
  const std::vector<Case> cases = {
      {"abc123", "abc123"},
      {"  https://files.example/t/abc123/  \n", "abc123"},
      {"https://files.example/t/abc123///", "abc123"},
      {"https://files.example/t/abc123?x=1", "abc123"},
      {"https://files.example/t/abc123#top", "abc123"},
      {"https://files.example/t/abc123/more", "abc123"},
      {"ftp://anything/at/all/t/abc123", "abc123"},
      {"/t/abc123", "abc123"},
      {"https://x/t/first1/t/second2", "first1"},
      {"\u00a0abc123\u3000", "abc123"},
      {"https://x/t/ abc123 ", "abc123"},
      {"abcdef", "abcdef"},
      {"0123456789abcdefghijklmnopqrstuv", "0123456789abcdefghijklmnopqrstuv"},
      {"abcde", nullptr},
      {"0123456789abcdefghijklmnopqrstuvw", nullptr},
      {"ABC123", nullptr},
      {"abc-123", nullptr},
      {"abc_123", nullptr},
      {"https://files.example/s/abc123", nullptr},
      {"https://files.example/t/", nullptr},
      {"////", nullptr},
      {"   ", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    const std::optional<std::string> slug = parse_transfer_slug(c.link);
    if (c.want == nullptr) {
      EXPECT_EQ(slug, std::nullopt);
    } else {
      EXPECT_EQ(slug, c.want);
    }
  }
}

// Manifest pages of one file, so an answer with several files arrives in pages.
class ResolveTransferTest : public testing::TransferCommandsTest {
 protected:
  // The base SetUp asks for these flags before it starts the service, so a three-file transfer
  // needs three manifest pages.
  std::vector<std::string> service_flags() const override { return {"--page-size", "1"}; }

  CommandAnswer resolve(const core::Json& args) {
    return resolve_transfer(state(), testing::args_text(args));
  }
};

TEST_F(ResolveTransferTest, ALinkResolvesToItsDownloadWithEveryFile) {
  put_source("album/a.txt", "aaaa");
  put_source("album/sub/b.txt", "bbbbbbbb");
  const std::string single = put_source("single.txt", "s");
  const core::Json sent = send({{"paths", {(sources_ / "album").string(), single}}});
  ASSERT_TRUE(sent.is_object());

  // Signed out, the link alone is enough.
  sign_out();
  const core::Json resolved = json_of(resolve({{"link", sent["link"]}}));

  ASSERT_TRUE(resolved.is_object());
  EXPECT_EQ(resolved["requiresPassword"], false);
  EXPECT_TRUE(resolved["downloadId"].is_string());
  // Every page of the manifest, in the service's order.
  const auto manifest = core::fetch_manifest(*state().client, nullptr,
                                             resolved["downloadId"].get<std::string>(), false);
  ASSERT_TRUE(manifest.ok()) << manifest.error().debug();
  // Guards the reads of want[0] to want[2] below.
  ASSERT_EQ(manifest->files.size(), 3u);
  core::Json want = core::Json::array();
  for (const core::ManifestFile& file : manifest->files) {
    want.push_back({{"name", file.relative_path.value_or("")}, {"size", file.size_bytes}});
  }
  EXPECT_EQ(resolved["files"], want);
  // The check above compares arrays and so ties the order to the service's. This one names the
  // files in a set, because the test itself assumes no order.
  EXPECT_EQ(std::set<std::string>({want[0]["name"], want[1]["name"], want[2]["name"]}),
            std::set<std::string>({"album/a.txt", "album/sub/b.txt", "single.txt"}));
  // 4 + 8 + 1 bytes, so a total taken from the first page alone would fall short.
  EXPECT_EQ(resolved["totalBytes"], 13);
  // The keys in the page's order.
  const CommandAnswer answer = resolve({{"link", sent["slug"]}});
  // rfind from position 0 can match nowhere but at the start, which makes this a prefix test and
  // leaves the download id open.
  EXPECT_EQ(answer.text().rfind("{\"requiresPassword\":false,\"downloadId\":\"", 0), 0u);
}

TEST_F(ResolveTransferTest, APasswordIsAskedForCheckedOrStoodInForByAHandoffToken) {
  const std::string note = put_source("secret.txt", "hidden");
  const core::Json sent = send({{"paths", {note}}, {"password", "open sesame"}});
  ASSERT_TRUE(sent.is_object());
  const std::string slug = sent["slug"];
  const core::Json handoff = admin().post("/__dev/handoff", {{"slug", slug}});
  ASSERT_TRUE(handoff.is_object());

  const core::Json needs_password =
      core::Json::parse(R"({"requiresPassword":true,"downloadId":null,"files":[],"totalBytes":0})");
  EXPECT_EQ(json_of(resolve({{"link", slug}})), needs_password);
  // Explicit nulls count as absent, so this asks for a password instead of failing on the argument
  // types.
  EXPECT_EQ(json_of(resolve({{"link", slug}, {"password", nullptr}, {"handoffToken", nullptr}})),
            needs_password);

  const CommandAnswer wrong = resolve({{"link", slug}, {"password", "guess"}});
  EXPECT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.text(), "INVALID_PASSWORD: Invalid password");

  // The handoff token arrives in a receive link and stands in for the password.
  const auto received =
      parse_receive_link("pelmar://receive?" + core::form_urlencode({{"link", sent["link"]},
                                                                     {"token", handoff["token"]}}));
  // std::get throws when the variant holds another alternative, so a refused link has to stop the
  // test here.
  ASSERT_TRUE(std::holds_alternative<ReceiveLink>(received));
  const ReceiveLink& link = std::get<ReceiveLink>(received);
  ASSERT_TRUE(link.token.has_value());

  for (const core::Json& args : {core::Json{{"link", slug}, {"password", "open sesame"}},
                                 core::Json{{"link", link.link}, {"handoffToken", *link.token}}}) {
    SCOPED_TRACE(args.dump());
    const core::Json resolved = json_of(resolve(args));
    ASSERT_TRUE(resolved.is_object());
    EXPECT_EQ(resolved["requiresPassword"], false);
    EXPECT_EQ(resolved["files"], core::Json::parse(R"([{"name":"secret.txt","size":6}])"));
  }

  // A bad token is an error of its own and does not fall back to the requiresPassword answer.
  const CommandAnswer stale = resolve({{"link", slug}, {"handoffToken", "ho_not_issued"}});
  EXPECT_EQ(stale.text(), "INVALID_HANDOFF_TOKEN: The link's access token is invalid or expired.");
}

TEST_F(ResolveTransferTest, BadLinksAndUnknownTransfersAreErrors) {
  EXPECT_EQ(resolve({{"link", "https://files.example/s/abc123"}}).text(),
            "That doesn't look like a pelmar link or slug");
  // Six lowercase letters pass the slug rules, so this failure comes from the lookup and not from
  // parsing.
  const CommandAnswer unknown = resolve({{"link", "zzzzzz"}});
  EXPECT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.text(), "TRANSFER_NOT_FOUND: Transfer not found");
  // No transfer was sent in this test, yet the type error is what comes back: the arguments are
  // decoded before the slug is looked up.
  const CommandAnswer typed = resolve({{"link", "abc123"}, {"password", 5}});
  EXPECT_EQ(typed.text().rfind("invalid args `password` for command `resolve_transfer`: ", 0), 0u)
      << typed.text();
}

}  // namespace
}  // namespace pelmar::app
