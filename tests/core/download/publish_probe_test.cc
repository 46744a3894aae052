#include "download/publish_probe.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "support/pinned_folder.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace pelmar::core {
namespace {

using testing::dir_entries;
using testing::pin_folder;
using testing::put_file;
using testing::TempDir;

namespace fs = std::filesystem;

// Whether someone waits for an flock of the folder at `path`, as the system lists it.
bool waits_for_flock(const fs::path& path) {
  struct stat folder {};
  if (::stat(path.c_str(), &folder) != 0) return false;
  const std::string inode = ":" + std::to_string(folder.st_ino) + " ";
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    if (line.find("-> FLOCK") != std::string::npos && line.find(inode) != std::string::npos) {
      return true;
    }
  }
  return false;
}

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

// The probe file of a probe that still runs is not a kill's leftover: a second probe of
// the folder waits for its turn before it takes anything back.
TEST(PublishProbeTest, WaitsForTheTurnOfAProbeThatStillRuns) {
  TempDir dir;
  const PinnedDir folder = pin_folder(dir.path());
  std::optional<Status> probed;
  std::jthread second;  // joined after `running` lets go, whatever the test's outcome
  UniqueFd running{::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  ASSERT_EQ(::flock(running.get(), LOCK_EX), 0);
  put_file(dir / ".pelmar-rename-probe", "", 0600);
  second = std::jthread([&] { probed = check_publishes_safely(folder); });
  ASSERT_TRUE(testing::wait_until([&] { return waits_for_flock(dir.path()); },
                                  std::chrono::seconds(60), "the second probe to wait its turn"));
  EXPECT_TRUE(fs::exists(dir / ".pelmar-rename-probe"));

  running.reset();  // the first probe ends, as a kill would end it
  second.join();
  ASSERT_TRUE(probed);
  EXPECT_TRUE(*probed) << probed->error().debug();
  EXPECT_EQ(dir_entries(dir.path()), std::vector<std::string>{});
}

}  // namespace
}  // namespace pelmar::core
