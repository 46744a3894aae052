/*
 * Checks the ledger that remembers which files of a download are finished: its file name, its
 * exact JSON bytes, and `LiveDownloadLedger`, which holds the record in memory and finds entries
 * by file key. Persisting, loading and removing work on one name inside a pinned folder. Loading
 * reports no error: whatever is not a valid ledger of the requested download reads as an empty
 * one, so the download starts afresh. The live ledger is held to the same format, its file being
 * compared with a full serialization of its record after changes.
 */
#include "download/download_ledger.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/pinned_folder.h"
#include "support/temp_dir.h"

namespace pelmar::core {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;
using testing::pin_folder;
using testing::put_file;
using testing::read_file;
using testing::TempDir;

// The path holds non-ASCII UTF-8 bytes, and the checksum is above 2147483647, so it would not
// survive a signed 32-bit field.
const DownloadCompletedFile kPhoto{"f1:0", "docs/\xc3\xa9t\xc3\xa9 (1).jpg", 5, 3735928559u};
// Size and checksum are both 0, which shows that zero values are written out and read back rather
// than left out.
const DownloadCompletedFile kNotes{"f2:1", "notes.txt", 0, 0};

TEST(DownloadLedgerPath, NamesTheHiddenFileAfterTheDownloadId) {
  struct Case {
    const char* name;
    std::string download_id;
    std::string want;
  };
  // Dropping the separator and the dot turns `a/b.c` into the same `abc` as the plain id. Only the
  // checksum, taken over the id as given, keeps the two ledgers in different files. An empty id
  // gets the word `download` in its place.
  const Case cases[] = {
      {"empty id", "", ".pelmar-download-00000000.download.json"},
      {"plain id", "abc", ".pelmar-abc-352441c2.download.json"},
      {"separators and dots dropped, still checksummed", "a/b.c",
       ".pelmar-abc-0ece3008.download.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(download_ledger_name(c.download_id), c.want);
  }
}

TEST(DownloadLedger, PersistsCompactBytesThatReadBack) {
  TempDir dir;
  const PinnedDir folder = pin_folder(dir.path());
  const fs::path path = dir / download_ledger_name("abc");
  const DownloadTransferResume ledger{1, "abc", {kPhoto, kNotes}};

  ASSERT_TRUE(persist_download_ledger(folder, ledger).ok());

  EXPECT_EQ(read_file(path),
            "{\"version\":1,\"downloadId\":\"abc\",\"completed\":["
            "{\"fileKey\":\"f1:0\",\"relativePath\":\"docs/\xc3\xa9t\xc3\xa9 (1).jpg\","
            "\"fileSize\":5,\"crc32\":3735928559},"
            "{\"fileKey\":\"f2:1\",\"relativePath\":\"notes.txt\",\"fileSize\":0,\"crc32\":0}]}");
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(load_download_ledger(folder, "abc"), ledger);
}

TEST(DownloadLedger, ReadsOnlyAValidLedgerOfThisDownload) {
  const std::string entry =
      R"({"fileKey":"f2:1","relativePath":"notes.txt","fileSize":0,"crc32":0})";
  // A rejected ledger and an absent one give this same value, so a caller cannot tell them apart.
  const DownloadTransferResume fresh{1, "abc", {}};
  const DownloadTransferResume one{1, "abc", {kNotes}};
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    DownloadTransferResume want;
  };
  // Fields may come as an object or by position, and unknown keys and surrounding spaces are
  // ignored. A missing or repeated known key, a wrong type or trailing text rejects the whole
  // ledger, not just one entry. 4294967296 is 2^32, one more than a 32-bit checksum can hold.
  const Case cases[] = {
      {"no file", std::nullopt, fresh},
      {"object with unknown key, keys in any order",
       R"( {"completed":[)" + entry + R"(],"extra":{},"downloadId":"abc","version":1} )", one},
      {"array form with array entry", R"([1,"abc",[["f2:1","notes.txt",0,0]]])", one},
      {"duplicate entries kept",
       R"([1,"abc",[)" + entry + "," + entry + "]]",
       {1, "abc", {kNotes, kNotes}}},
      {"version 2", R"([2,"abc",[)" + entry + "]]", fresh},
      {"another download", R"([1,"abd",[)" + entry + "]]", fresh},
      {"missing key", R"({"version":1,"downloadId":"abc"})", fresh},
      {"repeated key", R"({"version":1,"version":1,"downloadId":"abc","completed":[]})", fresh},
      {"text after the object", R"([1,"abc",[]]x)", fresh},
      {"size as a string", R"([1,"abc",[["f2:1","notes.txt","0",0]]])", fresh},
      {"crc32 above 32 bits", R"([1,"abc",[["f2:1","notes.txt",0,4294967296]]])", fresh},
      {"not JSON", "ledger", fresh},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path path = dir / download_ledger_name("abc");
    if (c.content) put_file(path, *c.content, 0600);
    EXPECT_EQ(load_download_ledger(pin_folder(dir.path()), "abc"), c.want);
    // Reading never touches the file; only a persist replaces it.
    if (c.content) {
      // Holds for rejected content too: a ledger of another version or download is left as it was
      // found.
      EXPECT_EQ(read_file(path), *c.content);
    }
  }
}

TEST(DownloadLedger, ADirectoryAtTheLedgerNameReadsAsFreshAndFailsToPersist) {
  TempDir dir;
  const PinnedDir folder = pin_folder(dir.path());
  // A file cannot be renamed over a directory, so the write fails, while reading merely finds no
  // usable ledger.
  fs::create_directory(dir / download_ledger_name("abc"));
  EXPECT_EQ(load_download_ledger(folder, "abc"), (DownloadTransferResume{1, "abc", {}}));

  const Status persisted = persist_download_ledger(folder, DownloadTransferResume{1, "abc", {}});
  ASSERT_FALSE(persisted.ok());
  EXPECT_TRUE(persisted.error().is(CoreError::Kind::Io));
  EXPECT_TRUE(persisted.error().text().starts_with("persist download ledger: "))
      << persisted.error().debug();
}

TEST(DownloadLedger, ALinkAtTheLedgerNameIsNeitherReadNorWrittenThrough) {
  TempDir dir;
  const fs::path outside = dir / "outside.json";
  // A valid ledger of this very download, so reading it as fresh can only come from refusing the
  // link, not from its content.
  const std::string foreign = R"([1,"abc",[["f2:1","notes.txt",0,0]]])";
  put_file(outside, foreign, 0644);
  fs::create_directory(dir / "dest");
  const fs::path path = dir / "dest" / download_ledger_name("abc");
  fs::create_symlink(outside, path);
  const PinnedDir folder = pin_folder(dir / "dest");

  EXPECT_EQ(load_download_ledger(folder, "abc"), (DownloadTransferResume{1, "abc", {}}));
  // The write succeeds by replacing the link itself with a regular file; the file it pointed to
  // keeps its bytes.
  ASSERT_TRUE(persist_download_ledger(folder, DownloadTransferResume{1, "abc", {kPhoto}}).ok());
  EXPECT_EQ(read_file(outside), foreign);
  EXPECT_TRUE(testing::is_regular_file_entry(path));
  remove_download_ledger(folder, "abc");
  // `symlink_status` does not follow links, so a link left behind would be noticed even if its
  // target were gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  EXPECT_EQ(read_file(outside), foreign);
}

TEST(LiveDownloadLedger, ARecordedFileReplacesItsEarlierEntryAtTheEnd) {
  // The list goes from {photo, notes, photo} to {notes, again} when the file is recorded anew, and
  // to {notes} once it is forgotten. Both loaded duplicates leave in one step.
  LiveDownloadLedger ledger(DownloadTransferResume{1, "abc", {kPhoto, kNotes, kPhoto}});
  DownloadCompletedFile again = kPhoto;
  again.relative_path = "photo (2).jpg";
  // `find` returns a pointer into the record's own list, so comparing addresses shows which of two
  // equal entries was found.
  EXPECT_EQ(ledger.find("f1:0"), &ledger.record().completed.front()) << "the first of two";

  ledger.record_file(again);

  EXPECT_EQ(ledger.record().completed, (std::vector<DownloadCompletedFile>{kNotes, again}));
  EXPECT_EQ(ledger.find("f1:0"), &ledger.record().completed.back());
  EXPECT_TRUE(ledger.forget("f1:0"));
  // False means that nothing was removed, so the call before it left no second copy behind.
  EXPECT_FALSE(ledger.forget("f1:0"));
  EXPECT_EQ(ledger.find("f1:0"), nullptr);
  EXPECT_EQ(ledger.record().completed, std::vector<DownloadCompletedFile>{kNotes});
  EXPECT_EQ(ledger.find("f2:1"), &ledger.record().completed.front()) << "found where it moved";

  // Past the room made at the start, so the list moves in memory.
  for (int i = 3; i < 40; ++i) {
    ledger.record_file({"f" + std::to_string(i) + ":" + std::to_string(i), "x", 1, 2});
  }
  // Every key is looked up again after the growth, because pointers obtained earlier do not
  // survive the list's move. The entries differ only in their keys, so the key is what proves the
  // right one was found.
  for (int i = 3; i < 40; ++i) {
    const std::string key = "f" + std::to_string(i) + ":" + std::to_string(i);
    ASSERT_NE(ledger.find(key), nullptr) << key;
    EXPECT_EQ(ledger.find(key)->file_key, key);
  }
  EXPECT_EQ(ledger.find("f2:1"), &ledger.record().completed.front());
}

TEST(LiveDownloadLedger, WritesItsRecordSerializedWholeAfterEveryChange) {
  TempDir dir;
  const PinnedDir folder = pin_folder(dir.path());
  // An id and a path that need escaping, loaded duplicates, a replacement and a removal.
  LiveDownloadLedger ledger(DownloadTransferResume{1, "a\"b\\c\n", {kPhoto, kNotes, kPhoto}});
  // A failed ASSERT inside the lambda leaves only the lambda; the test then goes on to its next
  // change.
  auto same_file = [&] {
    ASSERT_TRUE(ledger.persist(folder).ok());
    // The expected text is serialized from the whole record each time, so it exposes any drift
    // between what `persist` writes and the entries in memory.
    EXPECT_EQ(read_file(dir / download_ledger_name(ledger.record().download_id)),
              write_record(ledger.record(), JsonStyle::Compact));
    EXPECT_EQ(load_download_ledger(folder, ledger.record().download_id), ledger.record());
  };
  same_file();
  // The path has a tab, which JSON can write as \t, and the control byte 1, which has no short
  // escape.
  ledger.record_file({"f3:2", "tab\there/\x01.bin", 7, 1});
  same_file();
  // Recording an identical entry still moves it to the end, giving {photo, photo, f3:2, notes}.
  ledger.record_file(kNotes);
  same_file();
  // Drops both loaded copies of the photo, leaving {f3:2, notes}.
  ledger.forget("f1:0");
  same_file();
  // Two removals before one write, down to an empty list, which must still produce a ledger that
  // loads.
  ledger.forget("f3:2");
  ledger.forget("f2:1");
  same_file();
}

}  // namespace
}  // namespace pelmar::core
