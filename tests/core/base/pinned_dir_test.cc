/*
 * Drives PinnedDir against a real temporary folder whose entries include a subfolder, a file, a
 * fifo and links leading to a second folder outside it. Reads and child lookups answer an entry of
 * the wrong kind with an empty optional inside a successful Result, while opening, writing and
 * open_below() report an error. Several tests end by listing a folder, so a stray temporary file
 * or a write that went through a link shows up as an extra or changed name.
 */
#include "base/pinned_dir.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/pinned_folder.h"
#include "support/temp_dir.h"

namespace pelmar::core {
namespace {

namespace fs = std::filesystem;
using testing::dir_entries;
using testing::mode_of;
using testing::put_file;
using testing::read_file;
using testing::TempDir;

// A folder with one of each kind of entry, and a folder outside it that links lead to.
class PinnedDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(dir_ / "sub");
    put_file(dir_ / "file", "data", 0644);
    put_file(outside_ / "precious", "precious", 0644);
    fs::create_directory_symlink(outside_.path(), dir_ / "dirlink");
    fs::create_symlink(outside_ / "precious", dir_ / "filelink");
    // No test opens the writing end, so a plain blocking open of this fifo for reading would hang.
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  }

  // The link at the folder's own path is refused here (false), which suits dir_ as a real
  // directory.
  PinnedDir pinned() { return std::move(PinnedDir::open(dir_.path(), false)).value(); }

  TempDir outside_;
  TempDir dir_;
};

TEST_F(PinnedDirTest, OpensAFolderFollowingALinkAtItsPathOnlyWhenAsked) {
  struct Case {
    const char* name;
    std::string entry;
    bool follow_last;
    std::optional<std::string> want_error;  // nullopt: opens
  };
  const Case cases[] = {
      {"folder", "sub", false, std::nullopt},
      {"link followed", "dirlink", true, std::nullopt},
      {"link refused", "dirlink", false, "Not a directory (os error 20)"},
      {"file", "file", true, "Not a directory (os error 20)"},
      {"missing", "missing", true, "No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same link, dirlink, opens or fails by follow_last alone; "file" fails even when
    // following, since its target must be a directory.
    const Result<PinnedDir> opened = PinnedDir::open(dir_ / c.entry, c.follow_last);
    if (!c.want_error) {
      ASSERT_TRUE(opened) << opened.error().debug();
      EXPECT_EQ(opened->path(), dir_ / c.entry);
    } else {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error(), CoreError::io(*c.want_error)) << opened.error().debug();
    }
  }
}

TEST_F(PinnedDirTest, ChildFoldersAreRealDirectoriesOnly) {
  const PinnedDir dir = pinned();
  // dirlink leads to a real directory, so an empty result for it shows that the link itself was
  // judged, not its target.
  for (const std::string name : {"dirlink", "file", "filelink", "missing"}) {
    SCOPED_TRACE(name);
    const Result<std::optional<PinnedDir>> child = dir.open_child(name);
    ASSERT_TRUE(child) << child.error().debug();
    EXPECT_FALSE(*child);
  }
  // "missing" is left out because make_child() would create it; a name already taken by something
  // other than a directory gives an empty optional.
  for (const std::string name : {"dirlink", "file"}) {
    SCOPED_TRACE(name);
    const Result<std::optional<PinnedDir>> made = dir.make_child(name);
    ASSERT_TRUE(made) << made.error().debug();
    EXPECT_FALSE(*made);
  }
  const Result<std::optional<PinnedDir>> made = dir.make_child("new");
  ASSERT_TRUE(made && *made);
  EXPECT_EQ((*made)->path(), dir_ / "new");
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(dir_ / "new")));
  // Nothing was created through dirlink.
  EXPECT_TRUE(dir_entries(outside_.path()) == std::vector<std::string>{"precious"});
}

TEST_F(PinnedDirTest, ReadsOnlyRegularFilesAndNeverBlocksOnAFifo) {
  const PinnedDir dir = pinned();
  const Result<std::optional<std::string>> file = dir.read_regular("file");
  ASSERT_TRUE(file && *file);
  EXPECT_EQ(**file, "data");
  for (const std::string name : {"filelink", "fifo", "sub", "missing"}) {
    SCOPED_TRACE(name);
    const Result<std::optional<std::string>> read = dir.read_regular(name);
    ASSERT_TRUE(read) << read.error().debug();
    EXPECT_FALSE(*read);
  }
}

TEST_F(PinnedDirTest, WritesAtomicallyReplacingALinkItselfNeverItsTarget) {
  const PinnedDir dir = pinned();
  // The new file takes over the name filelink, so the link goes and the file it led to keeps its
  // content.
  ASSERT_TRUE(write_file_atomically(dir, "filelink", "mine", "label"));
  EXPECT_EQ(read_file(dir_ / "filelink"), "mine");
  EXPECT_FALSE(fs::is_symlink(dir_ / "filelink"));
  // The old target has mode 0644, so 0600 belongs to the newly written file.
  EXPECT_EQ(mode_of(dir_ / "filelink"), 0600u);
  EXPECT_EQ(read_file(outside_ / "precious"), "precious");

  // A file cannot replace a directory, and the label given by the caller prefixes the system's
  // message.
  const Status failed = write_file_atomically(dir, "sub", "x", "label");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), CoreError::io("label: Is a directory (os error 21)"));
  // Neither the successful write nor the failed one leaves a temporary file behind.
  EXPECT_EQ(dir_entries(dir_.path()),
            (std::vector<std::string>{"dirlink", "fifo", "file", "filelink", "sub"}));
}

TEST_F(PinnedDirTest, KeepsWorkingInTheFolderItOpenedAfterItsPathIsSwapped) {
  // From here the opened folder is reached by path as dir_/moved, while dir still refers to it
  // through what it opened earlier.
  const PinnedDir dir = testing::pinned_then_swapped(dir_.path(), "swapped", outside_.path());

  put_file(dir_ / "moved" / "a", "a", 0644);
  ASSERT_EQ(dir.rename_no_replace("a", "b").value(), RenameOutcome::kRenamed);
  put_file(dir_ / "moved" / "a", "second", 0644);
  // The refused rename changes neither side: b keeps "a" and the second a stays, to be removed
  // below.
  EXPECT_EQ(dir.rename_no_replace("a", "b").value(), RenameOutcome::kTargetExists);
  EXPECT_EQ(read_file(dir_ / "moved" / "b"), "a");
  EXPECT_TRUE(dir.remove("a"));
  EXPECT_TRUE(dir.remove("a"));  // a missing name is no failure
  ASSERT_TRUE(dir.write_file_atomically("c", "c"));
  EXPECT_TRUE(dir.sync());

  EXPECT_EQ(dir_entries(dir_ / "moved"), (std::vector<std::string>{"b", "c"}));
  // Had any call resolved the old path again, its change could have landed here.
  EXPECT_EQ(dir_entries(outside_.path()), std::vector<std::string>{"precious"});
}

// held/a/b/f, held/a/flink -> b/f, held/alink -> a, held/a/b/dlink -> ../../outside,
// outside/f
TEST(PinnedDirOpenBelow, OnlyThroughOrdinaryNamesAndNeverThroughALink) {
  TempDir dir;
  fs::create_directories(dir / "held/a/b");
  fs::create_directory(dir / "outside");
  put_file(dir / "held/a/b/f", "inside", 0644);
  put_file(dir / "outside/f", "outside", 0644);
  fs::create_symlink("b/f", dir / "held/a/flink");
  fs::create_directory_symlink("a", dir / "held/alink");
  // Three steps up from held/a/b reach the temporary folder, so dlink leads to an existing
  // outside/f and a refusal cannot come from a missing file.
  fs::create_directory_symlink("../../../outside", dir / "held/a/b/dlink");
  const Result<PinnedDir> held = PinnedDir::open(dir / "held", /*follow_last=*/false);
  ASSERT_TRUE(held.ok());

  struct Case {
    const char* below;
    int want_errno;  // 0: opens held/a/b/f
  };
  // A link as the last name gives ELOOP and one on the way ENOTDIR, even when it stays inside
  // held. Empty, "." and ".." parts give EINVAL though a/../a/b/f would lead to the same file.
  for (const Case& c :
       {Case{"a/b/f", 0}, Case{"a/flink", ELOOP}, Case{"alink/b/f", ENOTDIR},
        Case{"a/b/dlink/f", ENOTDIR}, Case{"a/../a/b/f", EINVAL}, Case{"a//b/f", EINVAL},
        Case{"./a/b/f", EINVAL}, Case{"", EINVAL}, Case{"a/b/missing", ENOENT}}) {
    SCOPED_TRACE(c.below);
    // Cleared so that an errno left by the previous case cannot pass for this one's.
    errno = 0;
    const UniqueFd fd = held->open_below(c.below, O_RDONLY);
    if (c.want_errno == 0) {
      ASSERT_TRUE(fd.valid()) << errno;
      struct stat got {};
      struct stat want {};
      ASSERT_EQ(::fstat(fd.get(), &got), 0);
      ASSERT_EQ(::stat((dir / "held/a/b/f").c_str(), &want), 0);
      // Equal inode numbers show that the descriptor is on the inside file itself.
      EXPECT_EQ(got.st_ino, want.st_ino);
    } else {
      EXPECT_FALSE(fd.valid());
      // A link on the way is refused as not a folder (ENOTDIR) or as a link (ELOOP).
      EXPECT_EQ(errno, c.want_errno);
    }
  }
}

}  // namespace
}  // namespace pelmar::core
