/*
 * Takes locks on files in a fresh temporary directory and checks who may hold them, what mode the
 * file gets and when a path is refused. A second open_lock_file in the same process already
 * competes with the first, so no child process is needed. A lock lasts as long as its LockFile
 * object, and the tests find out whether it is free by trying to open it again.
 */
#include "base/lock_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace pelmar::core {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;
using testing::put_file;
using testing::read_file;
using testing::TempDir;

// A different text for each step, so that an error tells which one failed. protect_failed is
// optional, and leaving it empty also changes what is done to an existing file.
constexpr LockFileTexts kTexts{
    .open_failed = "open lock: ",
    .protect_failed = "protect lock: ",
    .held_elsewhere = "held by someone else",
    .lock_failed = "lock: ",
};

// Expected both when the lock is taken and when the path has changed during opening; it holds the
// bare text, with no system error added.
const CoreError kHeld = CoreError::other("held by someone else");

TEST(LockFile, ExcludesASecondOpenUntilReleased) {
  TempDir dir;
  const fs::path path = dir / ".session.lock";
  {
    // The lock is held until this object goes out of scope at the end of the block.
    Result<LockFile> first = open_lock_file(path, kTexts);
    ASSERT_TRUE(first.ok()) << first.error().debug();

    // A second open file description, as another run or process would make.
    const Result<LockFile> second = open_lock_file(path, kTexts);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error(), kHeld) << second.error().debug();
  }
  EXPECT_TRUE(open_lock_file(path, kTexts).ok());
  // Releasing the lock leaves the file in place.
  EXPECT_TRUE(fs::exists(path));
}

TEST(LockFile, MovingKeepsTheLockAndAssignmentReleasesTheOldOne) {
  TempDir dir;
  Result<LockFile> a = open_lock_file(dir / "a.lock", kTexts);
  Result<LockFile> b = open_lock_file(dir / "b.lock", kTexts);
  ASSERT_TRUE(a.ok() && b.ok());

  // Moving out of *a must not release a.lock. The assignment then lets go of a.lock and takes over
  // b.lock, so the first can be opened again and the second cannot, although a and b are still in
  // scope.
  LockFile held = std::move(*a);
  held = std::move(*b);

  EXPECT_TRUE(open_lock_file(dir / "a.lock", kTexts).ok());
  const Result<LockFile> again_b = open_lock_file(dir / "b.lock", kTexts);
  ASSERT_FALSE(again_b.ok());
  EXPECT_EQ(again_b.error(), kHeld);
}

TEST(LockFile, ModeIsPrivateOnCreationAndWhenAskedOnAnExistingFile) {
  struct Case {
    const char* name;
    std::optional<mode_t> existing;
    bool protect;
    mode_t want;
  };
  const Case cases[] = {
      {"created", std::nullopt, false, 0600},
      {"existing, protected", 0644, true, 0600},
      {"existing, left alone", 0644, false, 0644},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path path = dir / "x.lock";
    if (c.existing) put_file(path, "", *c.existing);
    LockFileTexts texts = kTexts;
    // Without this text the mode of an existing file is left alone, so 0644 stays. A file that is
    // newly created gets 0600 even then.
    if (!c.protect) texts.protect_failed.reset();

    const Result<LockFile> lock = open_lock_file(path, texts);

    ASSERT_TRUE(lock.ok()) << lock.error().debug();
    EXPECT_EQ(mode_of(path), c.want);
  }
}

// A holder that removes the file while it still holds the lock, then lets go of it, or
// someone who moves or replaces it, between another opener's open and flock leaves that
// opener a lock on a file the path no longer leads to: it protects nothing there.
TEST(LockFile, ALockOnAFileThePathNoLongerLeadsToIsHeldElsewhere) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& dir)> change;
  };
  const Case cases[] = {
      {"moved", [](const fs::path& dir) { fs::rename(dir / "x.lock", dir / "moved"); }},
      {"removed", [](const fs::path& dir) { fs::remove(dir / "x.lock"); }},
      {"replaced",
       [](const fs::path& dir) {
         put_file(dir / "new", "", 0600);
         fs::rename(dir / "new", dir / "x.lock");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;

    // The callback makes the race repeatable by changing the directory at a fixed point within the
    // call. It has to run once x.lock exists, since renaming a missing file would throw.
    const Result<LockFile> lock =
        open_lock_file(dir / "x.lock", kTexts, AT_FDCWD, [&] { c.change(dir.path()); });

    ASSERT_FALSE(lock.ok());
    EXPECT_EQ(lock.error(), kHeld) << lock.error().debug();
    // A new attempt succeeds because it works with what the path leads to now: the replacement, or
    // a file created after the move or removal.
    EXPECT_TRUE(open_lock_file(dir / "x.lock", kTexts).ok());
  }
}

TEST(LockFile, RefusesASymlinkWithTheOpenText) {
  TempDir dir;
  put_file(dir / "pointee", "keep", 0644);
  fs::create_symlink(dir / "pointee", dir / "x.lock");

  const Result<LockFile> lock = open_lock_file(dir / "x.lock", kTexts);

  ASSERT_FALSE(lock.ok());
  // On Linux 40 is ELOOP, the error open gives when O_NOFOLLOW meets a symlink as the last part of
  // the path.
  EXPECT_EQ(lock.error(),
            CoreError::io("open lock: Too many levels of symbolic links (os error 40)"));
  EXPECT_EQ(read_file(dir / "pointee"), "keep");
  // kTexts asks for protection, so a mode of 0600 here would mean that the link had been followed.
  EXPECT_EQ(mode_of(dir / "pointee"), 0644u);
}

}  // namespace
}  // namespace pelmar::core
