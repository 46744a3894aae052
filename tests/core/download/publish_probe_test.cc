#include "download/publish_probe.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <optional>
#include <string>

#include "support/pinned_folder.h"
#include "support/temp_dir.h"

namespace pelmar::core {
namespace {

using testing::dir_contents;
using testing::pin_folder;
using testing::put_file;
using testing::TempDir;

NoReplaceRename answering(Result<RenameOutcome> outcome) {
  return [outcome](const PinnedDir&, std::string_view, std::string_view) { return outcome; };
}

// Only what a file system without the flag answers refuses the folder; whatever the
// answer, the folder afterwards holds exactly what it held, byte for byte. Hidden files
// stay too, at the names an older probe used and a killed one may have left among
// them: a sender may send such a name and a user may keep one.
TEST(PublishProbeTest, RefusesOnlyAFolderWithoutTheFlagAndLeavesNothingBehind) {
  const std::map<std::string, std::string> hidden = {{".pelmar-rename-probe", "sent"},
                                                     {".pelmar-rename-probe.moved", "kept"},
                                                     {".notes", "mine too"}};
  // Someone's file put at the probe's target between its create and its rename: the
  // probe must leave it be.
  std::optional<std::string> taken;
  const NoReplaceRename taking = [&taken](const PinnedDir& folder, std::string_view from,
                                          std::string_view to) {
    taken = std::string(to);
    put_file(folder.path() / *taken, "someone's", 0644);
    return rename_in_folder(folder, from, to);
  };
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
      {"a target in the way tells nothing", taking, false},
  };
  for (const Case& c : cases) {
    for (const bool with_hidden : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (with_hidden ? ", among hidden files" : ""));
      TempDir dir;
      put_file(dir / "a.txt", "mine", 0644);
      if (with_hidden) {
        for (const auto& [name, bytes] : hidden) put_file(dir / name, bytes, 0600);
      }
      std::map<std::string, std::string> want = dir_contents(dir.path());
      taken.reset();
      const Status probed = check_publishes_safely(pin_folder(dir.path()), c.rename);
      if (c.refused) {
        ASSERT_FALSE(probed);
        EXPECT_EQ(probed.error(), CoreError::other(std::string(kUnsafeDestinationText)));
      } else {
        EXPECT_TRUE(probed) << probed.error().debug();
      }
      if (taken) want[*taken] = "someone's";
      EXPECT_EQ(dir_contents(dir.path()), want);
    }
  }
}

// A probe killed between making its file and removing it leaves that file behind; the
// next probe of the folder asks the folder all the same, and refuses one without the
// flag, leaving the other's file be.
TEST(PublishProbeTest, AProbeKilledMidwayLeavesTheNextOneItsQuestion) {
  TempDir dir;
  const pid_t killed = fork();
  ASSERT_GE(killed, 0);
  if (killed == 0) {
    // The kill comes as the probe asks for its rename.
    static_cast<void>(
        check_publishes_safely(pin_folder(dir.path()),
                               [](const PinnedDir&, std::string_view,
                                  std::string_view) -> Result<RenameOutcome> { _exit(0); }));
    _exit(1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(killed, &status, 0), killed);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the probe never asked";
  const std::map<std::string, std::string> left = dir_contents(dir.path());
  ASSERT_EQ(left.size(), 1u);

  const Status probed =
      check_publishes_safely(pin_folder(dir.path()), answering(error_from_io(EINVAL)));
  EXPECT_FALSE(probed) << "the leftover took the question's place";
  EXPECT_EQ(dir_contents(dir.path()), left);
}

}  // namespace
}  // namespace pelmar::core
