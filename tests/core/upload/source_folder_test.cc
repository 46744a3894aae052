/*
 * Opens folders through SourceFolder in a fresh temporary tree and checks which relative names
 * reach a file and which are refused. The first test walks a table of paths below one held folder
 * and compares errno; the second opens a link as the folder itself, with and without following it.
 */
#include "upload/source_folder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace pelmar::core {
namespace {

namespace fs = std::filesystem;
using testing::put_file;
using testing::TempDir;

// held/a/b/f, held/a/flink -> b/f, held/alink -> a, held/a/b/dlink -> ../../outside,
// outside/f
TEST(SourceFolder, OpensBelowItOnlyThroughOrdinaryNamesAndNeverThroughALink) {
  TempDir dir;
  fs::create_directories(dir / "held/a/b");
  fs::create_directory(dir / "outside");
  put_file(dir / "held/a/b/f", "inside", 0644);
  put_file(dir / "outside/f", "outside", 0644);
  fs::create_symlink("b/f", dir / "held/a/flink");
  fs::create_directory_symlink("a", dir / "held/alink");
  // The target is resolved from held/a/b, so three steps up reach the temporary root, where
  // outside/f exists. The refusal of a/b/dlink/f therefore can't come from a dangling link.
  fs::create_directory_symlink("../../../outside", dir / "held/a/b/dlink");
  const auto held = SourceFolder::open(dir / "held", /*follow_last=*/false);
  ASSERT_NE(held, nullptr);

  struct Case {
    const char* below;
    int want_errno;  // 0: opens held/a/b/f
  };
  for (const Case& c :
       {Case{"a/b/f", 0}, Case{"a/flink", ELOOP}, Case{"alink/b/f", ENOTDIR},
        Case{"a/b/dlink/f", ENOTDIR}, Case{"a/../a/b/f", EINVAL}, Case{"a//b/f", EINVAL},
        Case{"./a/b/f", EINVAL}, Case{"", EINVAL}, Case{"a/b/missing", ENOENT}}) {
    SCOPED_TRACE(c.below);
    // Cleared so that an errno left by an earlier case can't satisfy the check below.
    errno = 0;
    const UniqueFd fd = held->open_below(c.below, O_RDONLY);
    if (c.want_errno == 0) {
      ASSERT_TRUE(fd.valid()) << errno;
      struct stat got {};
      struct stat want {};
      ASSERT_EQ(::fstat(fd.get(), &got), 0);
      ASSERT_EQ(::stat((dir / "held/a/b/f").c_str(), &want), 0);
      // Both files named f exist at once, so the inode tells the inside one from the outside one.
      EXPECT_EQ(got.st_ino, want.st_ino);
    } else {
      EXPECT_FALSE(fd.valid());
      // A link on the way is refused as not a folder (ENOTDIR) or as a link (ELOOP).
      EXPECT_EQ(errno, c.want_errno);
    }
  }
}

TEST(SourceFolder, ALinkAsTheFolderItselfIsFollowedOnlyWhenAsked) {
  TempDir dir;
  fs::create_directory(dir / "real");
  fs::create_directory_symlink("real", dir / "link");
  errno = 0;
  EXPECT_EQ(SourceFolder::open(dir / "link", /*follow_last=*/false), nullptr);
  EXPECT_TRUE(errno == ELOOP || errno == ENOTDIR) << errno;
  EXPECT_NE(SourceFolder::open(dir / "link", /*follow_last=*/true), nullptr);
}

}  // namespace
}  // namespace pelmar::core
