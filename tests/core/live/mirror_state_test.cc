/*
 * Pins down the receiver's checkpoint text from both sides: the exact bytes written for a record,
 * and which JSON texts are taken or refused when read back. A fixed record with two packages feeds
 * the round trip and, with hostile text put into it, the comparison of the two writers. The
 * reading tests start from literal JSON instead, so a fault shared by writer and reader can't
 * hide. The last test covers the digest made from origin, user id and destination.
 */
#include "live/mirror_state.h"

#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.h"

namespace pelmar::core {
namespace {

// The values are out of order on purpose: pkg_b is added before pkg_a, and "a" is given before
// "B", though "B" (0x42) sorts before "a" (0x61) by bytes. The repeated "c" shows that an active
// download's file ids stay a list, while received ids are a set.
MirrorState half_received() {
  MirrorState state{.origin = "https://s.example",
                    .user_id = "u1",
                    .destination = "/home/ada/Incoming \xc3\xa9",
                    .packages = {}};
  state.packages["pkg_b"] = PackageReceipt{.folder = "Photos",
                                           .received = {"a", "B"},
                                           .active = ActiveDownload{"dl_1", {"c", "c"}},
                                           .closed = false};
  state.packages["pkg_a"] = PackageReceipt{.folder = "Docs", .closed = true};
  return state;
}

TEST(MirrorStateTest, IsWrittenPrettyWithSortedIdsAndReadBack) {
  const MirrorState state = half_received();
  // Escapes aren't read inside a raw string, so the two bytes of the accented letter come from an
  // ordinary literal joined between two raw ones.
  const std::string want = R"({
  "origin": "https://s.example",
  "user_id": "u1",
  "destination": "/home/ada/Incoming )" "\xc3\xa9" R"(",
  "packages": {
    "pkg_a": {
      "folder": "Docs",
      "received": [],
      "active": null,
      "closed": true
    },
    "pkg_b": {
      "folder": "Photos",
      "received": [
        "B",
        "a"
      ],
      "active": {
        "download_id": "dl_1",
        "file_ids": [
          "c",
          "c"
        ]
      },
      "closed": false
    }
  }
})";
  EXPECT_EQ(write_mirror_state(state), want);
  // An empty package map stays on one line as {}, and the text ends without a newline.
  EXPECT_EQ(write_mirror_state(MirrorState{.origin = "o", .user_id = "u", .destination = "d",
                                           .packages = {}}),
            "{\n  \"origin\": \"o\",\n  \"user_id\": \"u\",\n  \"destination\": \"d\",\n"
            "  \"packages\": {}\n}");

  testing::TempDir dir;
  // The file must hold the same bytes as the in-memory text, with nothing added on the way to
  // disk.
  ASSERT_TRUE(persist_mirror_state(dir / "c.json", state));
  EXPECT_EQ(testing::read_file(dir / "c.json"), want);
  const Result<MirrorState> read = parse_mirror_state(want);
  ASSERT_TRUE(read) << read.error().debug();
  EXPECT_EQ(*read, state);
}

// The checkpoint is written without a JSON value tree: its bytes must still be those
// the generic pretty writer makes of the record, for any text in it.
TEST(MirrorStateTest, WritesTheGenericWritersBytesForAnyText) {
  struct Case {
    const char* name;
    std::string text;
  };
  // The NUL is appended as a counted string because building from a literal would stop at it. The
  // last row holds a byte that UTF-8 never uses, a lead byte without its continuation, and a
  // three-byte sequence cut off after two.
  const Case cases[] = {
      {"plain", "Photos_1"},
      {"empty", ""},
      {"quote and backslash", "a\"b\\c"},
      {"control characters", std::string("t\tn\nr\rb\bf\fz\x01\x1f") + std::string(1, '\0')},
      {"delete", "x\x7fy"},
      {"backslash alone", "C:\\Users\\ada"},
      {"UTF-8", "/home/ada/\xc3\xa9t\xc3\xa9 \xf0\x9f\x93\xb7"},
      {"invalid UTF-8", "bad \xff\xc3 end \xe2\x82"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MirrorState state = half_received();
    state.destination = c.text;
    // The text goes in as a map key as well as a value, so escaping is compared in both places.
    state.packages[c.text] = PackageReceipt{.folder = c.text,
                                            .received = {c.text, "z"},
                                            .active = ActiveDownload{c.text, {c.text}},
                                            .closed = true};
    EXPECT_EQ(write_mirror_state(state), write_record(state, JsonStyle::Pretty));
  }
}

TEST(MirrorStateTest, ReadsStrictly) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  const std::string head = R"("origin":"o","user_id":"u","destination":"d",)";
  // Only "active" may be left out. In the array form position replaces the key, so the
  // three-element receipt lacks "closed" and is refused just like the object without it.
  const Case cases[] = {
      {"active left out", "{" + head + R"("packages":{"p":{"folder":"f","received":[],"closed":false}}})", true},
      {"closed left out", "{" + head + R"("packages":{"p":{"folder":"f","received":[]}}})", false},
      {"unknown keys skipped", "{" + head + R"("x":[1],"packages":{"p":{"folder":"f","received":["b","a","b"],"closed":true,"y":{}}}})", true},
      {"array form", R"(["o","u","d",{"p":["f",[],null,false]}])", true},
      {"short receipt array", R"(["o","u","d",{"p":["f",[],null]}])", false},
      {"trailing text", "{" + head + R"("packages":{}} x)", false},
      {"duplicate key", "{" + head + R"("packages":{},"packages":{}})", false},
      {"packages not a map", "{" + head + R"("packages":[]})", false},
      {"closed as text", "{" + head + R"("packages":{"p":{"folder":"f","received":[],"closed":"no"}}})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(static_cast<bool>(parse_mirror_state(c.text)), c.ok);
  }
  // Index 2 is the "unknown keys skipped" row, so a row added above it must move this index. Its
  // received ids b, a, b collapse to two.
  const Result<MirrorState> collapsed = parse_mirror_state(cases[2].text);
  ASSERT_TRUE(collapsed);
  EXPECT_EQ(collapsed->packages.at("p").received, (std::set<std::string>{"a", "b"}));
}

TEST(MirrorStateTest, DigestNamesOneAccountFolderAndServer) {
  const std::string digest = mirror_checkpoint_digest("o", "u", "d");
  EXPECT_EQ(digest.size(), 64u);
  EXPECT_EQ(digest, mirror_checkpoint_digest("o", "u", "d"));
  // Moving the destination into the user id behind a newline must change the digest: where one
  // field ends counts, not just the text in sequence.
  EXPECT_NE(digest, mirror_checkpoint_digest("o", "u\nd", ""));
  EXPECT_NE(digest, mirror_checkpoint_digest("o", "v", "d"));
}

}  // namespace
}  // namespace pelmar::core
