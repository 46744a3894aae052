/*
 * Table-driven checks of how a manifest entry becomes a name on disk and how that name is found
 * again later. The string steps come first: a key or checksummed name, then a relative path made
 * safe for the file system. The disk steps follow: picking a free numbered name, walking or
 * creating the folders above it, stripping the destination from a published path, and reopening a
 * recorded file. Tests that touch the disk work in a TempDir and hand its opened folder to the
 * code through pin_folder, so they also cover links and folders that change place.
 */
#include "download/local_names.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "base/crc32.h"
#include "support/pinned_folder.h"
#include "support/temp_dir.h"

namespace pelmar::core {
namespace {

namespace fs = std::filesystem;
using testing::dir_entries;
using testing::pin_folder;
using testing::put_file;
using testing::read_file;
using testing::TempDir;

// Leaves file_id unset, so a key made from the result comes from the legacy checksum unless the
// test sets an id itself.
ManifestFile named(std::string file_name, std::optional<std::string> relative_path = {},
                   std::uint64_t size = 0) {
  ManifestFile file;
  file.file_name = std::move(file_name);
  file.relative_path = std::move(relative_path);
  file.size_bytes = size;
  return file;
}

// Counts pieces, not bytes: a 3-byte character repeated 65 times gives 195 bytes. The length
// limits checked below are in bytes, so the expected values depend on this.
std::string repeated(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(DownloadFileKey, KeepsSafeIdCharactersOrFallsBackToTheLegacyChecksum) {
  // The three fallback cases share this name, size and absent path, and so expect the same
  // checksum d2d736ad. The unusable id itself does not enter it.
  const ManifestFile plain = named("a.txt", std::nullopt, 5);
  struct Case {
    const char* name;
    std::optional<std::string> file_id;
    std::string want;
  };
  // An id with some unsafe characters is filtered rather than refused: "f/01.AB ü" loses the
  // slash, dot, blank and ü and stays usable as "f01AB". The checksum takes over only when no
  // character is left.
  const Case cases[] = {
      {"safe id", "f_01-AB", "f_01-AB"},
      {"unsafe characters dropped", "f/01.AB \xc3\xbc", "f01AB"},
      {"long id cut to 64", repeated("x", 80), repeated("x", 64)},
      {"no id", std::nullopt, "legacy-d2d736ad"},
      {"id without safe characters", "\xc3\xbc \xc3\x9f", "legacy-d2d736ad"},
      {"blank id", "   ", "legacy-d2d736ad"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManifestFile file = plain;
    file.file_id = c.file_id;
    EXPECT_EQ(download_file_key(file), c.want);
  }
}

TEST(DownloadFileKey, LegacyKeyCoversPathNameAndSize) {
  // An absent and an empty relativePath are the same file; any other change is not.
  const std::string absent = download_file_key(named("a.txt", std::nullopt, 5));
  EXPECT_EQ(download_file_key(named("a.txt", "", 5)), absent);
  // This line and the next two change one input each against the same baseline, so a checksum that
  // left out the path, size or name would give an equal key and fail on its own line.
  EXPECT_NE(download_file_key(named("a.txt", "d/a.txt", 5)), absent);
  EXPECT_NE(download_file_key(named("a.txt", std::nullopt, 6)), absent);
  EXPECT_NE(download_file_key(named("b.txt", std::nullopt, 5)), absent);
}

// The readable part is lossy, so the suffix has to tell names apart: "abc" and "a/b.c" both keep
// "abc" but end in different checksums. Empty input gets the stem "download" and the CRC-32 of no
// bytes, which is 0.
TEST(SafeNameWithCrc, KeepsSafeCharactersAndChecksumsTheWholeName) {
  struct Case {
    const char* name;
    std::string input;
    std::string want;
  };
  // The last case computes its suffix with crc32_of because it checks what is hashed, all 70 bytes
  // and not the 64 kept. The cases before it pin the CRC itself with fixed digits.
  const Case cases[] = {
      {"empty", "", "download-00000000"},
      {"plain", "abc", "abc-352441c2"},
      {"separators and dots dropped", "a/b.c", "abc-0ece3008"},
      {"cut to 64, checksum of all 70", repeated("a", 70),
       repeated("a", 64) + "-" + crc32_hex(crc32_of(repeated("a", 70)))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(safe_name_with_crc(c.input), c.want);
  }
}

TEST(LocalDownloadPath, MakesTheSendersPathSafe) {
  struct Case {
    const char* name;
    std::optional<std::string> relative_path;
    std::string file_name;
    std::string want;
  };
  // A component is held to 200 bytes with its extension included. These 304 bytes keep ".txt" and
  // have 196 left for the stem. In the 3-byte case below, 65 characters fill 195 of those 196
  // bytes, and a 66th would not fit.
  const std::string long_ascii = repeated("x", 300) + ".txt";
  // 3-byte characters: the cut must not split one.
  const std::string long_cjk = repeated("\xe6\x97\xa5", 150) + ".txt";
  // Without an extension to save, the whole 200 bytes go to the stem: 100 characters of two bytes
  // each.
  const std::string long_no_extension = repeated("\xc3\xa9", 300);
  // Both slashes split the path; blank, "." and ".." pieces are dropped, and each reserved or
  // control character becomes one underscore, though DEL stays. The file name stands in only for
  // an absent or blank relative path: "..." is not blank but leaves nothing, so it gives
  // "download.bin" and not "x". A device name is judged by the text before the first dot, ignoring
  // case, so "prn.tar.gz" gets the underscore while "con .txt", with its blank, does not.
  const Case cases[] = {
      {"separators, reserved characters, blanks", "  docs\\Q1:report?.txt \t", "x",
       "docs/Q1_report_.txt"},
      {"parent pieces dropped", "../../etc/passwd", "x", "etc/passwd"},
      {"root and empty pieces dropped", "/abs//./path/", "x", "abs/path"},
      {"blank relative path uses the file name", " \t ", "photo.jpg", "photo.jpg"},
      {"file name with separators nests", std::nullopt, "a/b\\c.txt", "a/b/c.txt"},
      {"pieces trimmed", " a / b ", "x", "a/b"},
      {"trailing dots and blanks", "report. ", "x", "report"},
      {"only dots", "...", "x", "download.bin"},
      {"nothing at all", " ", "", "download.bin"},
      {"control characters, tab and DEL", std::nullopt, "a\001b\tc\177d", "a_b_c\177d"},
      {"quote, star, pipe, angle brackets", std::nullopt, "\"*|<>\".txt", "______.txt"},
      {"Unicode kept", "\303\234ber/\xe6\x97\xa5\xe6\x9c\xac.txt", "x",
       "\303\234ber/\xe6\x97\xa5\xe6\x9c\xac.txt"},
      {"reserved device name", std::nullopt, "con.txt", "_con.txt"},
      {"reserved name keeps its case", std::nullopt, "Lpt3", "_Lpt3"},
      {"reserved bare name", std::nullopt, "aux", "_aux"},
      {"reserved in a folder", "NUL/prn.tar.gz", "x", "_NUL/_prn.tar.gz"},
      {"not reserved: COM0", std::nullopt, "COM0.log", "COM0.log"},
      {"not reserved: LPT10", std::nullopt, "LPT10", "LPT10"},
      {"not reserved: longer word", std::nullopt, "auxiliary.txt", "auxiliary.txt"},
      {"not reserved: blank before the dot", std::nullopt, "con .txt", "con .txt"},
      {"long name keeps its extension", std::nullopt, long_ascii, repeated("x", 196) + ".txt"},
      {"long name cut between characters", std::nullopt, long_cjk,
       repeated("\xe6\x97\xa5", 65) + ".txt"},
      {"long name without extension", std::nullopt, long_no_extension, repeated("\xc3\xa9", 100)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares the raw string because fs::path equality goes component by component and would let
    // a doubled slash pass.
    EXPECT_EQ(local_download_path(named(c.file_name, c.relative_path)).native(), c.want);
  }
}

TEST(UniqueDownloadPath, PicksTheFirstFreeNumberedNameAndTouchesNothing) {
  struct Case {
    const char* name;
    std::vector<std::string> existing;
    std::string target;
    std::string want;
  };
  // The number goes before the last dot, unless that dot is the first character. In "..bashrc" the
  // last dot is the second character, so the stem is "." and the result ". (1).bashrc". A number
  // already in the name is plain text and is not counted up, which is why "photo (1).jpg" becomes
  // "photo (1) (1).jpg".
  const Case cases[] = {
      {"free name", {}, "photo.jpg", "photo.jpg"},
      {"taken", {"photo.jpg"}, "photo.jpg", "photo (1).jpg"},
      {"first two taken", {"a.txt", "a (1).txt"}, "a.txt", "a (2).txt"},
      {"gap is used", {"a.txt", "a (2).txt"}, "a.txt", "a (1).txt"},
      {"leading dot is no extension", {".bashrc"}, ".bashrc", ".bashrc (1)"},
      {"two leading dots", {"..bashrc"}, "..bashrc", ". (1).bashrc"},
      {"last dot splits", {"archive.tar.gz"}, "archive.tar.gz", "archive.tar (1).gz"},
      {"trailing dot", {"name."}, "name.", "name (1)."},
      {"numbered name taken", {"photo (1).jpg"}, "photo (1).jpg", "photo (1) (1).jpg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Each file holds its own name as content, so reading it back after the call shows whether an
    // existing file was emptied, replaced or moved.
    for (const std::string& name : c.existing) put_file(dir / name, name, 0644);
    EXPECT_EQ(unique_download_name(pin_folder(dir.path()), c.target), c.want);
    for (const std::string& name : c.existing) EXPECT_EQ(read_file(dir / name), name);
  }
}

TEST(UniqueDownloadPath, DanglingLinkCountsAsTaken) {
  TempDir dir;
  // The link's target does not exist, so a check that follows links, such as fs::exists, would
  // call the name free.
  fs::create_symlink(dir / "nowhere", dir / "a.txt");
  EXPECT_EQ(unique_download_name(pin_folder(dir.path()), "a.txt"), "a (1).txt");
}

TEST(UniqueDownloadPath, FallsBackToARandomNameWhenAllNumbersAreTaken) {
  TempDir dir;
  put_file(dir / "a.txt", "", 0644);
  // Together with the plain name this takes 1000 names, so the numbered search runs out at 999.
  for (int n = 1; n <= 999; ++n) put_file(dir / ("a (" + std::to_string(n) + ").txt"), "", 0644);
  const std::string name = unique_download_name(pin_folder(dir.path()), "a.txt");
  // The pattern is a lower-case version 4 UUID: the third group starts with 4 and the fourth with
  // 8, 9, a or b. regex_match must cover the whole name, so the extension has to stay last.
  EXPECT_TRUE(std::regex_match(
      name, std::regex("a \\([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\)"
                       "\\.txt")))
      << name;
}

TEST(PrepareDownloadTarget, CreatesFoldersOneByOneAndAnswersAFreeName) {
  TempDir dir;
  // Folder "a" exists and "b" does not, so a single walk both enters an existing folder and
  // creates a missing one.
  fs::create_directory(dir / "a");
  put_file(dir / "a" / "keep.txt", "keep", 0644);

  const PinnedDir destination = pin_folder(dir.path());
  Result<DownloadTarget> target = prepare_download_target(destination, "a/b/c.txt");
  ASSERT_TRUE(target.ok()) << target.error().debug();
  EXPECT_EQ(target->folder.path() / target->name, dir / "a" / "b" / "c.txt");
  // symlink_status does not follow links, so this holds only if "b" is a real directory.
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(dir / "a" / "b")));
  EXPECT_EQ(read_file(dir / "a" / "keep.txt"), "keep");

  // Takes the name, so the second call has to reuse both folders and move on to the next number.
  put_file(dir / "a" / "b" / "c.txt", "there", 0644);
  target = prepare_download_target(destination, "a/b/c.txt");
  ASSERT_TRUE(target.ok()) << target.error().debug();
  EXPECT_EQ(target->folder.path() / target->name, dir / "a" / "b" / "c (1).txt");
}

TEST(PrepareDownloadTarget, WorksUnderADestinationThatIsItselfALink) {
  TempDir dir;
  fs::create_directory(dir / "real");
  // Links are refused below the destination, not at the destination itself, which the user may
  // well have chosen through one. The answered path keeps the spelling "chosen", while the new
  // folder appears in "real".
  fs::create_directory_symlink(dir / "real", dir / "chosen");

  const Result<DownloadTarget> target =
      prepare_download_target(pin_folder(dir / "chosen"), "a/c.txt");
  ASSERT_TRUE(target.ok()) << target.error().debug();
  EXPECT_EQ(target->folder.path() / target->name, dir / "chosen" / "a" / "c.txt");
  EXPECT_TRUE(fs::is_directory(dir / "real" / "a"));
}

TEST(PrepareDownloadTarget, RefusesUnsafeFoldersAndPathsWithoutCreatingAnything) {
  TempDir outside;
  struct Case {
    const char* name;
    std::string local_path;
    std::string want_other;  // with "{dest}" for the destination's path
  };
  // The message names the first component that fails: for "sub/out/x/c.txt" it is "sub/out", since
  // the walk stops before it reaches "x".
  const Case cases[] = {
      {"folder is a regular file", "file/c.txt",
       "download folder component is not a safe directory: {dest}/file"},
      {"folder is a link to a directory outside", "out/c.txt",
       "download folder component is not a safe directory: {dest}/out"},
      {"folder is a link to a directory inside", "in/c.txt",
       "download folder component is not a safe directory: {dest}/in"},
      {"deeper folder is a link", "sub/out/x/c.txt",
       "download folder component is not a safe directory: {dest}/sub/out"},
      {"parent component", "../c.txt", "download path contains an unsafe component"},
      {"no file name", "", "download path does not contain a file name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    put_file(dir / "file", "data", 0644);
    fs::create_directory(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "in");
    fs::create_directory_symlink(outside.path(), dir / "out");
    fs::create_directory(dir / "sub");
    fs::create_directory_symlink(outside.path(), dir / "sub" / "out");
    const std::vector<std::string> before = dir_entries(dir.path());

    const Result<DownloadTarget> target =
        prepare_download_target(pin_folder(dir.path()), c.local_path);
    ASSERT_FALSE(target.ok());
    std::string want = c.want_other;
    // The temporary path is known only once the case runs, so the 6 characters of "{dest}" are
    // swapped for it here. Messages without the placeholder are compared as they stand.
    if (const std::size_t at = want.find("{dest}"); at != std::string::npos) {
      want.replace(at, 6, dir.path().native());
    }
    EXPECT_EQ(target.error(), CoreError::other(want)) << target.error().debug();
    EXPECT_EQ(dir_entries(dir.path()), before);
    // Following "sub/out" would create "x" in here, which the entries of dir need not show.
    EXPECT_TRUE(dir_entries(outside.path()).empty());
    EXPECT_TRUE(dir_entries(dir / "real").empty());
  }
}

// Folders swapped for links after they were opened are not followed: the walk goes on
// in the folders it opened, wherever they now are.
TEST(PrepareDownloadTarget, KeepsToTheFoldersItOpenedWhateverTakesTheirPlace) {
  TempDir outside;
  TempDir dir;
  // From here on the name "dest" leads to outside, while destination still holds the folder now
  // called "moved". A walk that resolved the name again would create "a" in outside.
  const PinnedDir destination = testing::pinned_then_swapped(dir.path(), "dest", outside.path());

  const Result<DownloadTarget> target = prepare_download_target(destination, "a/c.txt");
  ASSERT_TRUE(target.ok()) << target.error().debug();
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(dir / "moved" / "a")));
  EXPECT_EQ(dir_entries(outside.path()), std::vector<std::string>{});
}

TEST(PublishedRelativePath, StripsTheDestinationComponentWise) {
  struct Case {
    const char* name;
    fs::path destination;
    fs::path published;
    std::optional<std::string> want;  // nullopt: refused
  };
  // The prefix must match whole components: "/dd/b.txt" starts with the text "/d" but is not below
  // it. The destination itself is refused because no file name would remain. An invalid byte
  // becomes U+FFFD, the three bytes ef bf bd.
  const Case cases[] = {
      {"nested", "/d", "/d/a/b.txt", "a/b.txt"},
      {"destination with trailing slash", "/d/", "/d/b.txt", "b.txt"},
      {"relative destination", "dl", "dl/x/b.txt", "x/b.txt"},
      {"invalid UTF-8 replaced", "/d", "/d/a\xff.txt", "a\xef\xbf\xbd.txt"},
      {"elsewhere", "/d", "/e/b.txt", std::nullopt},
      {"text prefix is not a folder prefix", "/d", "/dd/b.txt", std::nullopt},
      {"the destination itself", "/d", "/d", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<std::string> relative = published_relative_path(c.destination, c.published);
    if (c.want) {
      ASSERT_TRUE(relative.ok()) << relative.error().debug();
      EXPECT_EQ(*relative, *c.want);
    } else {
      ASSERT_FALSE(relative.ok());
      EXPECT_EQ(relative.error(), CoreError::other("download destination escaped selected folder"));
    }
  }
}

TEST(RecordedDownloadFile, AcceptsOnlyARegularFileOfTheSizeBelowRealFolders) {
  TempDir outside;
  // Same name and size as the intact file, so "outdir/b.txt" can be turned down only because of
  // the link on its way.
  put_file(outside / "b.txt", "12345", 0644);
  TempDir dir;
  fs::create_directory(dir / "a");
  put_file(dir / "a" / "b.txt", "12345", 0644);
  fs::create_symlink(dir / "a" / "b.txt", dir / "link.txt");
  fs::create_directory_symlink(dir / "a", dir / "linkdir");
  fs::create_directory_symlink(outside.path(), dir / "outdir");

  struct Case {
    const char* name;
    std::string relative_path;
    std::uint64_t size;
    bool want;
  };
  // Several refused paths do lead to the intact file, such as "./a/b.txt", "a/../a/b.txt" and the
  // rooted one. They fail on their form alone.
  const Case cases[] = {
      {"intact", "a/b.txt", 5, true},
      {"other size", "a/b.txt", 4, false},
      {"empty", "", 5, false},
      {"rooted", (dir / "a" / "b.txt").native(), 5, false},
      {"dot first", "./a/b.txt", 5, false},
      {"parent component", "a/../a/b.txt", 5, false},
      {"file is a link", "link.txt", 5, false},
      {"folder is a link inside", "linkdir/b.txt", 5, false},
      {"folder is a link outside", "outdir/b.txt", 5, false},
      {"missing", "a/c.txt", 5, false},
      {"a directory", "a", 5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<std::optional<UniqueFd>> found =
        recorded_download_file(pin_folder(dir.path()), c.relative_path, c.size);
    // A file that does not qualify, even a missing one, is an ok result without a descriptor, not
    // an error.
    ASSERT_TRUE(found.ok()) << found.error().debug();
    EXPECT_EQ(found->has_value(), c.want);
  }
}

}  // namespace
}  // namespace pelmar::core
