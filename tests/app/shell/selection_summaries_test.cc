/*
 * Checks that stat_paths describes a selection just as an upload would count it: one record per
 * path with its label, kind, file count and total bytes. The fixture builds real files in a
 * temporary folder and passes their paths to the command as JSON arguments. For paths that cannot
 * be uploaded, the expected text comes from collect_upload_roots() itself, which ties the two
 * refusals together.
 */
#include "shell/selection_summaries.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/shell/transfer_rig_support.h"
#include "base/json.h"
#include "shell/transfer_commands.h"
#include "support/temp_dir.h"
#include "upload/upload_scan.h"

namespace pelmar::app {
namespace {

using core::testing::put_file;
using core::testing::TempDir;

std::string paths_args(const std::vector<std::string>& paths) {
  return testing::args_text({{"paths", paths}});
}

class StatPathsTest : public ::testing::Test {
 protected:
  // Joining does not normalise, so `tree/` keeps its slash and `folder/sub/..` its dots; the label
  // cases depend on that.
  std::string at(std::string_view relative) const { return (dir_ / relative).string(); }
  // A file under the folder, its parents made.
  void put(std::string_view relative, std::string_view bytes) {
    // `relative` may name several new levels, and folders that already exist are no error.
    std::filesystem::create_directories((dir_ / relative).parent_path());
    put_file(dir_ / relative, bytes, 0644);
  }

  CommandAnswer stat(const std::vector<std::string>& paths) {
    return stat_paths(state_, paths_args(paths));
  }

  AppState state_;
  TempDir dir_;
};

TEST_F(StatPathsTest, EachPathIsCountedAsItsOwnUploadWouldCountIt) {
  put("one.txt", "hello");
  put("tree/a.bin", std::string(1000, 'a'));
  put("tree/sub/b.bin", std::string(24, 'b'));
  put("tree/sub/deeper/empty", "");
  put("tree/.DS_Store", "skipped metadata");

  // The tree holds 1000 + 24 + 0 = 1024 bytes in three files, the metadata file left out. b.bin is
  // listed twice and also lies inside the tree, yet each mention gets a full record of its own, in
  // the order given.
  const CommandAnswer answer =
      stat({at("one.txt"), at("tree/"), at("tree/sub/b.bin"), at("tree/sub/b.bin")});

  ASSERT_TRUE(answer.ok()) << answer.text();
  const std::string tree = at("tree/");
  const std::string file = at("tree/sub/b.bin");
  EXPECT_EQ(answer.text(),
            "[{\"path\":\"" + at("one.txt") +
                "\",\"label\":\"one.txt\",\"isDir\":false,\"fileCount\":1,\"totalBytes\":5},"
                "{\"path\":\"" +
                tree +
                "\",\"label\":\"tree\",\"isDir\":true,\"fileCount\":3,\"totalBytes\":1024},"
                "{\"path\":\"" +
                file +
                "\",\"label\":\"b.bin\",\"isDir\":false,\"fileCount\":1,\"totalBytes\":24},"
                "{\"path\":\"" +
                file +
                "\",\"label\":\"b.bin\",\"isDir\":false,\"fileCount\":1,\"totalBytes\":24}]");
}

TEST_F(StatPathsTest, AnEmptySelectionIsAnEmptyList) {
  const CommandAnswer answer = stat({});
  ASSERT_TRUE(answer.ok()) << answer.text();
  EXPECT_EQ(answer.text(), "[]");
}

TEST_F(StatPathsTest, ALabelIsTheLastNameOrElseThePathItself) {
  put("folder/sub/file", "x");
  struct Case {
    std::string path;
    std::string label;
  };
  // Trailing slashes and a final `.` are dropped before the last name is taken, so `folder//.` is
  // still labelled `folder`.
  const std::vector<Case> cases = {
      {at("folder"), "folder"},
      {at("folder") + "/", "folder"},
      {at("folder") + "//.", "folder"},
      // No last name: the whole path is the label.
      {at("folder/sub/.."), at("folder/sub/..")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const CommandAnswer answer = stat({c.path});
    ASSERT_TRUE(answer.ok()) << answer.text();
    EXPECT_EQ(core::Json::parse(answer.text())[0]["label"], c.label);
  }
}

// Whatever the upload would refuse, the summary refuses with the same text, for the
// whole list, and the paths before the refused one are not answered either.
TEST_F(StatPathsTest, ARefusedPathRefusesTheWholeListWithTheUploadsText) {
  put("ok.txt", "fine");
  std::filesystem::create_directory(dir_ / "empty");
  put("only-metadata/Thumbs.db", "x");
  std::filesystem::create_directory(dir_ / "target");
  // The link's target has a file in it, so the refusal of `link` cannot come from an empty folder.
  put("target/f", "x");
  std::filesystem::create_directory_symlink(dir_ / "target", dir_ / "link");
  ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  for (const char* refused : {"missing", "empty", "only-metadata", "link", "fifo"}) {
    SCOPED_TRACE(refused);
    // The upload's own scan supplies the expected error, so a change of its wording needs no
    // change here.
    const auto upload = core::collect_upload_roots({at(refused)});
    ASSERT_FALSE(upload.ok());

    // The refused path stands between two good ones, so neither the first nor the last place
    // decides the outcome.
    const CommandAnswer answer = stat({at("ok.txt"), at(refused), at("ok.txt")});

    EXPECT_FALSE(answer.ok());
    EXPECT_EQ(answer.text(), core::user_message(upload.error()));
  }
}

TEST_F(StatPathsTest, PathsMustBeAListOfStrings) {
  // The member missing, null, a list holding a number, and a bare string.
  for (const char* args : {"{}", "{\"paths\":null}", "{\"paths\":[1]}", "{\"paths\":\"a\"}"}) {
    SCOPED_TRACE(args);
    const CommandAnswer answer = stat_paths(state_, args);
    EXPECT_FALSE(answer.ok());
    // rfind() from position 0 can match only at the start, so this tests the prefix and leaves the
    // reader's own detail open.
    EXPECT_EQ(answer.text().rfind("invalid args `paths` for command `stat_paths`: ", 0), 0u)
        << answer.text();
  }
}

}  // namespace
}  // namespace pelmar::app
