/*
 * Checks the scan that turns selected files and folders into the list of entries to upload. A
 * fixture builds a tree of ordinary files, metadata files, symlinks and FIFOs; table cases pass
 * roots from it and compare either the entries, in order, or the exact error. Entries from the
 * scan must also reach their file through the folder they hold, not just by path. Two smaller
 * tests cover the name length limit and the metadata name rule on their own.
 */
#include "upload/upload_scan.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "support/temp_dir.h"

namespace pelmar::core {
namespace {

namespace fs = std::filesystem;
using testing::put_file;
using testing::TempDir;

// A selection's worth of files and folders, built once per test:
//   Photos/      a.jpg, 2024/b.jpg, zz/y.txt, .trashes, _.x (kept);
//                .DS_Store, ._a.jpg, THUMBS.DB, Desktop.ini, __MACOSX/c.jpg (skipped);
//                link -> a.jpg, dirlink -> ../outside, fifo (left out)
//   outside/o.txt, x.txt, a/x.txt, b/x.txt, .DS_Store, __MACOSX/m.txt,
//   empty/, only_meta/.DS_Store, link_root -> x.txt, fifo_root, bad/<0xFF>.txt
class UploadScan : public ::testing::Test {
 protected:
  void SetUp() override {
    // Parents are listed before their children, because create_directory makes one level at a
    // time.
    for (const char* folder : {"Photos", "Photos/2024", "Photos/zz", "Photos/__MACOSX", "outside",
                               "a", "b", "__MACOSX", "empty", "only_meta", "bad"}) {
      fs::create_directory(dir_ / folder);
    }
    // The last name contains the byte 0xFF, which never occurs in valid UTF-8. The tree therefore
    // needs a file system that accepts arbitrary bytes in names.
    const std::pair<const char*, const char*> files[] = {
        {"Photos/a.jpg", "aaa"},        {"Photos/2024/b.jpg", "bbbb"}, {"Photos/zz/y.txt", "y"},
        {"Photos/.trashes", "t"},       {"Photos/_.x", "u"},           {"Photos/.DS_Store", "m"},
        {"Photos/._a.jpg", "m"},        {"Photos/THUMBS.DB", "m"},     {"Photos/Desktop.ini", "m"},
        {"Photos/__MACOSX/c.jpg", "m"}, {"outside/o.txt", "o"},        {"x.txt", "xx"},
        {"a/x.txt", "first"},           {"b/x.txt", "second"},         {".DS_Store", "m"},
        {"__MACOSX/m.txt", "m"},        {"only_meta/.DS_Store", "m"},  {"bad/\xff.txt", "z"},
    };
    for (const auto& [name, bytes] : files) put_file(dir_ / name, bytes, 0644);
    fs::create_symlink("a.jpg", dir_ / "Photos/link");
    // The target is resolved from Photos, so the link leads to the outside folder of this tree. A
    // scan that followed it would report o.txt, which no case expects.
    fs::create_symlink("../outside", dir_ / "Photos/dirlink");
    fs::create_symlink("x.txt", dir_ / "link_root");
    // Opening a FIFO for reading normally blocks until a writer comes, so a scan that opened
    // everything it met would hang here.
    ASSERT_EQ(::mkfifo((dir_ / "Photos/fifo").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((dir_ / "fifo_root").c_str(), 0600), 0);
  }

  // Joining does not tidy the path, so trailing slashes and pieces such as ".." reach the scan as
  // written in the cases.
  std::vector<std::string> roots(const std::vector<std::string>& relative) const {
    std::vector<std::string> out;
    for (const std::string& r : relative) out.push_back((dir_ / r).string());
    return out;
  }

  TempDir dir_;
};

// The entry's held folder leads to the very file its path names.
bool reaches_the_file_of_its_path(const UploadEntry& entry) {
  if (!entry.folder) return false;
  // O_PATH gives a descriptor that fstat accepts without opening the file for reading.
  const UniqueFd held = entry.folder->open_below(entry.below, O_PATH);
  struct stat by_folder {};
  struct stat by_path {};
  // Device and inode are compared together, since an inode number is unique only within one file
  // system. lstat does not follow a final symlink, so a link at the entry's path would not pass
  // for its target.
  return held.valid() && ::fstat(held.get(), &by_folder) == 0 &&
         ::lstat(entry.path.c_str(), &by_path) == 0 && by_folder.st_ino == by_path.st_ino &&
         by_folder.st_dev == by_path.st_dev;
}

struct Want {
  std::string name;
  std::string path;  // relative to the temporary folder, as the scan joins it
  std::uint64_t size;
};

TEST_F(UploadScan, CollectsSortedDeduplicatedEntries) {
  struct Case {
    const char* name;
    std::vector<std::string> roots;
    std::vector<Want> want;
  };
  // Names sort by byte value, so "." (0x2E) comes before "2" (0x32), "_" (0x5F) and "a" (0x61).
  // Duplicates are found by file and not by spelling: a/../x.txt is dropped because x.txt was
  // found first. Entries with equal names keep the order of the roots, so b/x.txt stays ahead of
  // a/x.txt.
  const Case cases[] = {
      {"file root", {"x.txt"}, {{"x.txt", "x.txt", 2}}},
      {"folder root with a trailing slash, walked and sorted by name bytes",
       {"Photos/"},
       {{"Photos/.trashes", "Photos/.trashes", 1},
        {"Photos/2024/b.jpg", "Photos/2024/b.jpg", 4},
        {"Photos/_.x", "Photos/_.x", 1},
        {"Photos/a.jpg", "Photos/a.jpg", 3},
        {"Photos/zz/y.txt", "Photos/zz/y.txt", 1}}},
      {"a file reached twice keeps the name it was first found under",
       {"Photos/zz/y.txt", "Photos/zz", "x.txt", "a/../x.txt"},
       {{"x.txt", "x.txt", 2}, {"y.txt", "Photos/zz/y.txt", 1}}},
      {"a folder reached after its file drops the file",
       {"Photos/zz", "Photos/zz/y.txt"},
       {{"zz/y.txt", "Photos/zz/y.txt", 1}}},
      {"different files of the same name stay in the order found",
       {"b/x.txt", "a/x.txt", "x.txt"},
       {{"x.txt", "b/x.txt", 6}, {"x.txt", "a/x.txt", 5}, {"x.txt", "x.txt", 2}}},
      {"metadata roots are ignored silently",
       {".DS_Store", "__MACOSX", "x.txt"},
       {{"x.txt", "x.txt", 2}}},
      {"a root ending in .. is named folder",
       {"Photos/2024/.."},
       {{"folder/.trashes", "Photos/2024/../.trashes", 1},
        {"folder/2024/b.jpg", "Photos/2024/../2024/b.jpg", 4},
        {"folder/_.x", "Photos/2024/../_.x", 1},
        {"folder/a.jpg", "Photos/2024/../a.jpg", 3},
        {"folder/zz/y.txt", "Photos/2024/../zz/y.txt", 1}}},
      {"a trailing . piece is ignored", {"Photos/zz/."}, {{"zz/y.txt", "Photos/zz/./y.txt", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::vector<UploadEntry>> got = collect_upload_roots(roots(c.roots));
    ASSERT_TRUE(got.ok()) << got.error().debug() << " " << got.error().text();
    // Only path, name and size are compared as values. The held folder has no expected value to
    // compare with, so it is checked entry by entry in the loop.
    std::vector<std::tuple<fs::path, std::string, std::uint64_t>> found;
    std::vector<std::tuple<fs::path, std::string, std::uint64_t>> want;
    for (const UploadEntry& e : *got) {
      found.emplace_back(e.path, e.name, e.size);
      EXPECT_TRUE(reaches_the_file_of_its_path(e)) << e.name;
    }
    for (const Want& w : c.want) want.emplace_back(dir_ / w.path, w.name, w.size);
    EXPECT_EQ(found, want);
  }
}

TEST_F(UploadScan, RefusesWhatCannotBeUploaded) {
  const std::string d = dir_.path().string();
  struct Case {
    const char* name;
    std::vector<std::string> roots;
    CoreError want;
  };
  // Some cases put the valid x.txt first to show that one bad root refuses the whole selection
  // instead of being skipped. The bytes EF BF BD are U+FFFD in UTF-8, which stands in for the
  // invalid byte so that the message itself is valid text.
  const Case cases[] = {
      {"no roots", {}, CoreError::other("no files selected")},
      {"empty folders only", {"empty", "only_meta"}, CoreError::other("no files selected")},
      {"a metadata file as the only root", {".DS_Store"}, CoreError::other("no files selected")},
      {"symlink root",
       {"x.txt", "link_root"},
       CoreError::other("selected upload roots cannot be symlinks: " + d + "/link_root")},
      {"special-file root",
       {"fifo_root"},
       CoreError::other("upload source must be a regular file or directory: " + d + "/fifo_root")},
      {"missing root",
       {"gone"},
       CoreError::io(d + "/gone: No such file or directory (os error 2)")},
      {"a name inside a folder that is not UTF-8",
       {"x.txt", "bad"},
       CoreError::other("upload path is not valid Unicode: " + d + "/bad/\xEF\xBF\xBD.txt")},
      {"a root name that is not UTF-8",
       {"bad/\xff.txt"},
       CoreError::other("upload path is not valid Unicode: " + d + "/bad/\xEF\xBF\xBD.txt")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::vector<UploadEntry>> got = collect_upload_roots(roots(c.roots));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), c.want) << got.error().debug() << " " << got.error().text();
  }
}

TEST(UploadEntryList, AcceptsNamesUpToTheServerLimit) {
  TempDir dir;
  put_file(dir / "one", "1", 0644);
  put_file(dir / "two", "2", 0644);
  // The limit counts bytes and is inclusive: a name of 32768 bytes is accepted and one of 32769 is
  // refused.
  const std::string at_limit(kMaxUploadNameBytes, 'n');
  const std::string over_limit(kMaxUploadNameBytes + 1, 'n');

  UploadEntryList list;
  EXPECT_TRUE(list.add_upload_entry({dir / "one", at_limit, 1, nullptr, "one"}).ok());
  // A second file is used, so the refusal cannot come from adding the same file twice.
  const Status refused = list.add_upload_entry({dir / "two", over_limit, 1, nullptr, "two"});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(
      refused.error(),
      CoreError::other("upload path is longer than the server's 32768-byte limit: " + over_limit));
}

TEST(IsOsMetadataName, MatchesPrefixExactAndCaselessRows) {
  struct Case {
    const char* name;
    bool want;
  };
  // The prefix "._" is enough by itself, with nothing after it. .DS_Store, thumbs.db and
  // desktop.ini match in any case, while .Trashes and __MACOSX must be spelled exactly. Apart from
  // the prefix rule the whole name has to match, so .DS_Store.txt is an ordinary file.
  const Case cases[] = {
      {"._", true},
      {"._photo.jpg", true},
      {"_.", false},
      {".", false},
      {".ds_store", true},
      {"THUMBS.DB", true},
      {"Desktop.ini", true},
      {".Trashes", true},
      {".trashes", false},
      {".spotlight-v100", false},
      {"__MACOSX", true},
      {"__macosx", false},
      {".DS_Store.txt", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_os_metadata_name(c.name), c.want);
  }
}

}  // namespace
}  // namespace pelmar::core
