#include "download/publish_probe.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "support/pinned_folder.h"
#include "support/temp_dir.h"

namespace pelmar::core {
namespace {

using testing::dir_entries;
using testing::pin_folder;
using testing::put_file;
using testing::TempDir;

NoReplaceRename answering(Result<RenameOutcome> outcome) {
  return [outcome](const PinnedDir&, std::string_view, std::string_view) { return outcome; };
}

// Only what a file system without the flag answers refuses the folder; whatever the
// answer, the folder keeps only what it held, and what a probe killed midway left there
// is taken back.
TEST(PublishProbeTest, RefusesOnlyAFolderWithoutTheFlagAndLeavesNothingBehind) {
  const std::vector<std::string> killed = {".pelmar-rename-probe", ".pelmar-rename-probe.moved"};
  struct Case {
    const char* name;
    NoReplaceRename rename;
    bool refused;
  };
  const Case cases[] = {
      {"the rename of this machine's temp folder", rename_in_folder, false},
      {"EINVAL, as FUSE answers", answering(error_from_io(EINVAL)), true},
      {"EOPNOTSUPP", answering(error_from_io(EOPNOTSUPP)), true},
      {"ENOSYS, no renameat2 at all", answering(error_from_io(ENOSYS)), true},
      {"another failure tells nothing", answering(error_from_io(EIO)), false},
      {"a target in the way tells nothing", answering(RenameOutcome::kTargetExists), false},
  };
  for (const Case& c : cases) {
    for (const bool after_a_kill : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (after_a_kill ? ", after a killed probe" : ""));
      TempDir dir;
      put_file(dir / "a.txt", "mine", 0644);
      if (after_a_kill) {
        for (const std::string& name : killed) put_file(dir / name, "", 0600);
      }
      const Status probed = check_publishes_safely(pin_folder(dir.path()), c.rename);
      if (c.refused) {
        ASSERT_FALSE(probed);
        EXPECT_EQ(probed.error(), CoreError::other(std::string(kUnsafeDestinationText)));
      } else {
        EXPECT_TRUE(probed) << probed.error().debug();
      }
      EXPECT_EQ(dir_entries(dir.path()), std::vector<std::string>{"a.txt"});
    }
  }
}

}  // namespace
}  // namespace pelmar::core
