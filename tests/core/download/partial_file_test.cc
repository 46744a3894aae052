/*
 * Checks the resume record's format and compatibility rules, the chunk count and the manifest
 * checksum, then how prepare_download_partial reuses, removes, passes over or creates partials.
 * Most folder tests take one path: fill a temporary folder, prepare a claim, then check which path
 * was claimed and what became of the other entries. A claim holds an flock on its partial while it
 * lives, so the scope of claims and lock descriptors decides what a later call may take. Locks
 * that stand for another process must therefore be taken before the call and outlive it.
 */
#include "download/partial_file.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>

#include "base/crc32.h"
#include "core/download/partial_file_support.h"
#include "download/local_names.h"
#include "support/pinned_folder.h"
#include "support/temp_dir.h"

namespace pelmar::core {
namespace {

namespace fs = std::filesystem;
using namespace testing;  // the partials' fixtures

TEST(DownloadResumeRecord, PersistsCompactBytesThatReadBack) {
  TempDir dir;
  const PinnedDir folder = pin_folder(dir.path());
  const std::string name = download_resume_name(".pelmar-x-f1.part");
  EXPECT_EQ(name, ".pelmar-x-f1.resume.json");
  const fs::path record = dir / name;
  // The crc32 4294967295 is the largest 32-bit value, so a signed conversion on the way out or
  // back would show. Chunk 1 is left out because completed chunks need not be adjacent.
  const DownloadResumeState state{2, "f1", kSize, kChunk, {{0, 1, 10}, {2, 4294967295u, 5}}};

  ASSERT_TRUE(persist_download_resume_state(folder, name, state).ok());

  // Compares the exact text, so a change in key order, key names or spacing fails here even if the
  // record would still parse.
  EXPECT_EQ(read_file(record),
            R"({"version":2,"fileKey":"f1","fileSize":25,"chunkSize":10,"completed":[)"
            R"({"index":0,"crc32":1,"len":10},{"index":2,"crc32":4294967295,"len":5}]})");
  EXPECT_EQ(mode_of(record), 0600u);
  EXPECT_EQ(load_download_resume_state(folder, name), state);
}

TEST(DownloadResumeRecord, ALinkAtTheRecordNameIsNeitherReadNorWrittenThrough) {
  TempDir outside;
  put_file(outside / "precious", record_bytes(kCompatible), 0644);
  TempDir dir;
  const PinnedDir folder = pin_folder(dir.path());
  const std::string name = ".pelmar-x-f1.resume.json";
  const fs::path record = dir / name;
  fs::create_symlink(outside / "precious", record);

  // The link's target is a well-formed record, so an empty result can only come from refusing the
  // link itself.
  EXPECT_EQ(load_download_resume_state(folder, name), std::nullopt);
  // Writing must replace the entry at this name: the link is gone afterwards, while the bytes it
  // pointed to are unchanged.
  ASSERT_TRUE(persist_download_resume_state(folder, name, DownloadResumeState{}).ok());

  EXPECT_EQ(read_file(outside / "precious"), record_bytes(kCompatible));
  EXPECT_FALSE(fs::is_symlink(record));
}

TEST(DownloadResumeRecord, ParsesOnlyTheStrictForm) {
  struct Case {
    const char* name;
    std::string input;
    bool ok;
  };
  // Objects may have their keys in any order and carry unknown ones, but arrays go by position:
  // version, file key, file size, chunk size, completed chunks, and within a chunk index, crc32,
  // length. The two forms may be mixed, as the second case does. The values 256 and 4294967296 are
  // one past what 8 and 32 bits hold; cut down to their field they would both become 0, so they
  // must be refused instead.
  const Case cases[] = {
      {"keys in another order, unknown key, white space",
       " {\"completed\":[],\"extra\":[1],\"chunkSize\":10,\"fileSize\":25,\"fileKey\":\"f1\","
       "\"version\":2}\n",
       true},
      {"array form with array chunks", R"([2,"f1",25,10,[[0,7,10],{"len":5,"index":2,"crc32":9}]])",
       true},
      {"missing key", R"({"version":2,"fileKey":"f1","fileSize":25,"chunkSize":10})", false},
      {"repeated key",
       R"({"version":2,"version":2,"fileKey":"f1","fileSize":25,"chunkSize":10,"completed":[]})",
       false},
      {"missing chunk key", R"([2,"f1",25,10,[{"index":0,"crc32":7}]])", false},
      {"trailing text", R"([2,"f1",25,10,[]] x)", false},
      {"number in a string", R"([2,"f1","25",10,[]])", false},
      {"negative number", R"([2,"f1",25,10,[[0,-1,10]]])", false},
      {"fraction", R"([2,"f1",25.5,10,[]])", false},
      {"version above 255", R"([256,"f1",25,10,[]])", false},
      {"crc32 above 32 bits", R"([2,"f1",25,10,[[0,4294967296,10]]])", false},
      {"not JSON", "resume", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_download_resume_state(c.input).ok(), c.ok);
  }
}

TEST(DownloadResumeRecord, CompatibilityFollowsTheChunkGeometry) {
  // Tested against the file of kSize bytes cut into chunks of kChunk (3 chunks), unless
  // a case says otherwise.
  struct Case {
    const char* name;
    DownloadResumeState state;
    bool want;
    std::uint64_t size = kSize;
    std::uint64_t chunk_size = kChunk;
    std::uint64_t chunk_count = 3;
  };
  // Index 2 times this chunk size is 2^64, which wraps to 0 in 64 bits. The case that uses it
  // passes a chunk count of 3, so the index itself is in range and does not explain the refusal.
  constexpr std::uint64_t kHuge = 1ull << 63;
  // A chunk's length must be exactly what the geometry gives it. Chunk 2 starts at 2 * 10 = 20 and
  // has 25 - 20 = 5 bytes left, so {2, 9, 5} in kCompatible fits, while a length of 10 there or 0
  // for chunk 0 does not. Index 3 is out of range because the 3 chunks are numbered 0 to 2.
  const Case cases[] = {
      {"compatible", kCompatible, true},
      {"no chunks yet", {2, "f1", kSize, kChunk, {}}, true},
      {"empty file, no chunks", {2, "f1", 0, kChunk, {}}, true, 0, kChunk, 0},
      {"version 1", {1, "f1", kSize, kChunk, {}}, false},
      {"another file key", {2, "f2", kSize, kChunk, {}}, false},
      {"another size", {2, "f1", 24, kChunk, {}}, false},
      {"another chunk size", {2, "f1", kSize, 5, {}}, false},
      {"more entries than chunks",
       {2, "f1", kSize, kSize, {{0, 0, 25}, {1, 0, 0}}},
       false,
       kSize,
       kSize,
       1},
      {"repeated index", {2, "f1", kSize, kChunk, {{1, 0, 10}, {1, 0, 10}}}, false},
      {"index out of range", {2, "f1", kSize, kChunk, {{3, 0, 5}}}, false},
      {"last chunk with a full length", {2, "f1", kSize, kChunk, {{2, 0, 10}}}, false},
      {"zero length", {2, "f1", kSize, kChunk, {{0, 0, 0}}}, false},
      {"offset overflows", {2, "f1", kSize, kHuge, {{2, 0, 5}}}, false, kSize, kHuge, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_compatible_resume_state(c.state, "f1", c.size, c.chunk_size, c.chunk_count),
              c.want);
  }
}

TEST(DownloadChunkCount, CutsTheFileIntoChunks) {
  struct Case {
    const char* name;
    std::uint64_t size;
    std::uint64_t chunk_size;
    bool ranges;
    std::uint64_t want;
  };
  // The count rounds up: 25 bytes in tens make 3 chunks, the last of 5 bytes, while 20 bytes make
  // exactly 2. An empty file has 0 chunks, not 1, the count that the empty-file case of the
  // compatibility test passes.
  const Case cases[] = {
      {"empty", 0, 10, true, 0},
      {"without ranges", 25, 25, false, 1},
      {"partial last chunk", 25, 10, true, 3},
      {"exact multiple", 20, 10, true, 2},
      {"smaller than a chunk", 1, 33554432, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(download_chunk_count(c.size, c.chunk_size, c.ranges), c.want);
  }
}

TEST(ManifestCrc32, ReadsOnlyEightHexDigits) {
  struct Case {
    const char* name;
    std::optional<std::string> text;
    std::optional<std::uint32_t> want;
  };
  // Case and surrounding blanks do not matter, but a sign or a 0x prefix does, though common
  // number parsers accept both. "+a1b2c3d" is eight characters long, so checking the length alone
  // would let it through.
  const Case cases[] = {
      {"lower case", "0a1b2c3d", 0x0a1b2c3du},
      {"upper case inside blanks", " 0A1B2C3D\t", 0x0a1b2c3du},
      {"absent", std::nullopt, std::nullopt},
      {"prefix 0x", "0x0a1b2c3d", std::nullopt},
      {"plus sign", "+a1b2c3d", std::nullopt},
      {"seven digits", "a1b2c3d", std::nullopt},
      {"nine digits", "0a1b2c3d0", std::nullopt},
      {"not hex", "0a1b2c3g", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(manifest_crc32(the_file(c.text)), c.want);
  }
}

TEST(PrepareDownloadPartial, CreatesAndLocksTheFreshPartial) {
  TempDir dir;
  {
    // The inner scope ends the claim's life before the last check, which expects the lock to go
    // with it.
    const PartialClaim claim = prepare_ok(dir.path());
    EXPECT_EQ(claim.path(), dir / fresh_name());
    EXPECT_TRUE(testing::is_regular_file_entry(claim.path()));
    EXPECT_EQ(fs::file_size(claim.path()), 0u);
    EXPECT_TRUE(is_locked(claim.path()));
  }
  EXPECT_FALSE(is_locked(dir / fresh_name()));
}

TEST(PrepareDownloadPartial, ReusesTheNewestCompatiblePartialOfAnyDownload) {
  TempDir dir;
  // Created in another order than their times, so that no listing order hides the sort.
  const fs::path oldest = dir / (download_piece("other") + "p1-00000000-f1.part");
  // This name has no download piece. It qualifies because the manifest gives a readable checksum;
  // without one, only this download's own partials may be resumed, as a later test shows.
  const fs::path newest = dir / ".pelmar-f1.part";
  const fs::path middle = dir / (download_piece("third") + "p2-00000000-f1.part");
  put_partial(oldest, record_bytes(kCompatible));
  put_partial(newest, record_bytes(kCompatible));
  put_partial(middle, record_bytes(kCompatible));
  set_mtime(oldest, 1'000'000);
  set_mtime(newest, 3'000'000);
  set_mtime(middle, 2'000'000);
  // Comparing with this snapshot shows that reuse keeps the claimed partial's bytes and its
  // record, and that the older candidates are not removed just because a newer one won.
  const auto before = snapshot(dir.path());

  const PartialClaim claim = prepare_ok(dir.path());

  EXPECT_EQ(claim.path(), newest);
  EXPECT_TRUE(is_locked(newest));
  EXPECT_EQ(snapshot(dir.path()), before);
}

// Each candidate fails for a reason that gives no right to delete it. Length matters here: the
// partial of 24 bytes stays beside its record, while one of the full 25 bytes with an unusable
// record is removed, as the next test shows.
TEST(PrepareDownloadPartial, LeavesUnusableCandidatesAloneAndTakesTheFreshName) {
  TempDir outside;
  put_file(outside / "target", std::string(kSize, 't'), 0644);
  put_file(outside / "record", record_bytes(kCompatible), 0644);
  put_file(outside / "linked", std::string(kSize, 'l'), 0644);
  TempDir dir;
  const std::string compatible = record_bytes(kCompatible);
  put_partial(dir / ".pelmar-a-f1.part", std::nullopt);  // no record, a name never given
  // Another length, and a record of another version of the file.
  put_partial(dir / ".pelmar-b-f1.part", record_bytes({2, "f1", kSize - 1, kChunk, {}}), kSize - 1);
  fs::create_symlink(outside / "target", dir / ".pelmar-c-f1.part");  // a link as partial
  put_file(dir / ".pelmar-c-f1.resume.json", compatible, 0600);
  put_partial(dir / ".pelmar-d-f1.part", std::nullopt);  // a link as record
  fs::create_symlink(outside / "record", dir / ".pelmar-d-f1.resume.json");
  // The byte 0xff never occurs in valid UTF-8. The hyphen after it also ends the escape, since hex
  // digits placed there would be read as part of it.
  put_partial(dir / ".pelmar-\xff-f1.part", compatible);                // not UTF-8
  // Writing to a file with two names would change it under the other name too, here one outside
  // the folder.
  fs::create_hard_link(outside / "linked", dir / ".pelmar-e-f1.part");  // a second name
  put_file(dir / ".pelmar-e-f1.resume.json", compatible, 0600);
  put_partial(dir / ".pelmar-x-f2.part", compatible);  // another file
  const auto before = snapshot(dir.path());
  const auto outside_before = snapshot(outside.path());

  const PartialClaim claim = prepare_ok(dir.path());

  EXPECT_EQ(claim.path(), dir / fresh_name());
  auto after = snapshot(dir.path());
  // The fresh partial is the one entry the call may add. With it taken out, the folder must match
  // the earlier snapshot, and the snapshot of the outside folder shows that no link was written
  // through.
  after.erase(fresh_name());
  EXPECT_EQ(after, before);
  EXPECT_EQ(snapshot(outside.path()), outside_before);
}

TEST(PrepareDownloadPartial, RemovesSameSizePartialsWhoseRecordCannotBeResumed) {
  struct Case {
    const char* name;
    std::string record;
  };
  // put_partial gives each partial the default 25 bytes, the size of the wanted file, so the
  // record alone is what rules it out.
  const Case cases[] = {
      {"another chunk size", record_bytes({2, "f1", kSize, 5, {}})},
      {"another file size", record_bytes({2, "f1", 30, kChunk, {}})},
      {"version 1", record_bytes({1, "f1", kSize, kChunk, {}})},
      {"another file key", record_bytes({2, "f2", kSize, kChunk, {}})},
      {"wrong chunk length", record_bytes({2, "f1", kSize, kChunk, {{2, 0, 10}}})},
      {"index out of range", record_bytes({2, "f1", kSize, kChunk, {{3, 0, 5}}})},
      {"repeated index", record_bytes({2, "f1", kSize, kChunk, {{0, 0, 10}, {0, 0, 10}}})},
      {"not JSON", "garbage"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    put_partial(dir / ".pelmar-old-f1.part", c.record);

    const PartialClaim claim = prepare_ok(dir.path());

    EXPECT_EQ(claim.path(), dir / fresh_name());
    // The old partial and its record must both be gone, and the fresh partial has no record yet at
    // this point.
    EXPECT_THAT(testing::dir_entries(dir.path()), ::testing::ElementsAre(fresh_name()));
  }
}

TEST(PrepareDownloadPartial, AnEmptyFileKeepsARecordWithoutChunks) {
  TempDir dir;
  const ManifestFile empty = the_file("00000000", 0);
  // A file of 0 bytes has no chunks, so a record listing none is compatible and its partial stays,
  // though it is not claimed. The other record lists chunk 0, which cannot exist in this file, so
  // that partial is removed with its record.
  put_partial(dir / ".pelmar-keep-f1.part", record_bytes({2, "f1", 0, kChunk, {}}), 0);
  put_partial(dir / ".pelmar-drop-f1.part", record_bytes({2, "f1", 0, kChunk, {{0, 0, 1}}}), 0);

  const PartialClaim claim = prepare_ok(dir.path(), empty);

  EXPECT_EQ(claim.path(), dir / fresh_name());
  EXPECT_THAT(testing::dir_entries(dir.path()),
              ::testing::UnorderedElementsAre(fresh_name(), ".pelmar-keep-f1.part",
                                              ".pelmar-keep-f1.resume.json"));
}

// A kill after a partial was published, before its record went, leaves the record with
// nothing to resume: the next scan of the folder for that file removes it.
TEST(PrepareDownloadPartial, RemovesResumeRecordsWhosePartialIsGone) {
  TempDir outside;
  put_file(outside / "record", record_bytes(kCompatible), 0644);
  TempDir dir;
  const std::string compatible = record_bytes(kCompatible);
  struct Entry {
    std::string name;
    bool stays;
  };
  const Entry records[] = {
      {".pelmar-old-f1.resume.json", false},
      {".pelmar-f1.resume.json", false},
      {download_piece("other") + "p1-00000000-f1.resume.json", false},
      {".pelmar-x-f2.resume.json", true},  // another file
      {"pelmar-y-f1.resume.json", true},   // not a name this program gives
  };
  for (const Entry& e : records) put_file(dir / e.name, compatible, 0600);
  // Records whose partial is there, whatever it is, stay.
  put_partial(dir / ".pelmar-short-f1.part", record_bytes({2, "f1", 30, kChunk, {}}), kSize - 1);
  put_partial(dir / ".pelmar-nothing-f1.part", "garbage", 0);
  // This record has no partial either, but it is a link, and both the link and its target must
  // stay.
  fs::create_symlink(outside / "record", dir / ".pelmar-link-f1.resume.json");
  // A partial of this process just published: its job still holds the name.
  const Result<std::optional<PartialClaim>> publishing =
      claim_new_partial(pin_folder(dir.path()), ".pelmar-mine-f1.part");
  ASSERT_TRUE(publishing.ok() && publishing->has_value());
  // The rename takes the file away while the claim lives on. The record written next therefore
  // looks abandoned on disk, and only the claim still held on its name keeps it from being
  // removed.
  fs::rename(dir / ".pelmar-mine-f1.part", dir / "c.txt");
  put_file(dir / ".pelmar-mine-f1.resume.json", compatible, 0600);
  auto want = snapshot(dir.path());
  for (const Entry& e : records) {
    if (!e.stays) want.erase(e.name);
  }

  const PartialClaim claim = prepare_ok(dir.path());

  EXPECT_EQ(claim.path(), dir / fresh_name());
  auto after = snapshot(dir.path());
  after.erase(fresh_name());
  EXPECT_EQ(after, want);
  EXPECT_EQ(read_file(outside / "record"), compatible);
}

TEST(PrepareDownloadPartial, PassesOverPartialsLockedByAnotherOpenFile) {
  TempDir dir;
  const fs::path usable = dir / ".pelmar-a-f1.part";
  const fs::path incompatible = dir / ".pelmar-b-f1.part";
  put_partial(usable, record_bytes(kCompatible));
  put_partial(incompatible, "garbage");
  // If free, the first partial would be reused and the second removed. Both locks must stay held
  // during the call to show that a busy partial is neither claimed nor deleted.
  const UniqueFd usable_lock = lock_elsewhere(usable);
  const UniqueFd incompatible_lock = lock_elsewhere(incompatible);
  const auto before = snapshot(dir.path());

  const PartialClaim claim = prepare_ok(dir.path());

  EXPECT_EQ(claim.path(), dir / fresh_name());
  auto after = snapshot(dir.path());
  after.erase(fresh_name());
  EXPECT_EQ(after, before);
}

TEST(PrepareDownloadPartial, ALaterFileOfTheKeyInOneRunFindsWhatAnEarlierOneLeft) {
  TempDir dir;
  PartialListings listings;  // one run: the folder is listed once, before the first file
  const PinnedDir folder = pin_folder(dir.path());
  fs::path left;
  {
    Result<PartialClaim> first =
        prepare_download_partial(folder, listings, kDownloadId, kTaskId, kChunk, the_file());
    ASSERT_TRUE(first.ok()) << first.error().debug();
    left = first->path();
  }  // the first file failed, leaving a partial that can be resumed
  // The listing was read before this name existed, so the second call can find the partial only if
  // the run also notes the names it creates. That call uses another task, whose own fresh name
  // would differ, so an equal path proves reuse.
  put_partial(left, record_bytes(kCompatible));

  Result<PartialClaim> second =
      prepare_download_partial(folder, listings, kDownloadId, "task-2", kChunk, the_file());
  ASSERT_TRUE(second.ok()) << second.error().debug();
  EXPECT_EQ(second->path(), left);
}

TEST(PrepareDownloadPartial, JobsOfThisProcessNeverShareAPartial) {
  TempDir dir;
  const fs::path usable = dir / ".pelmar-a-f1.part";
  put_partial(usable, record_bytes(kCompatible));

  // This claim must stay alive through the calls below; once it ended, its partial could be
  // claimed again.
  const PartialClaim first = prepare_ok(dir.path());
  EXPECT_EQ(first.path(), usable);

  // Another task passes over the claimed partial and takes its own fresh name.
  const PartialClaim second = prepare_ok(dir.path(), the_file(), "task-2");
  EXPECT_EQ(second.path(), dir / fresh_name("task-2"));

  // A second file of that task with the same key finds its fresh name claimed too.
  const PartialClaim third = prepare_ok(dir.path(), the_file(), "task-2");
  const std::string name = third.path().filename().native();
  // When the fresh name is taken, a random version 4 UUID goes between the process piece and the
  // file key, hence the fixed 4 and the [89ab] in the pattern. The dots of the name's pieces are
  // escaped first, or each would match any character; in the replacement text a backslash stands
  // for itself.
  const std::regex random_name(
      std::regex_replace(download_piece(kDownloadId) + process_piece("task-2"), std::regex("[.]"),
                         "\\.") +
      "-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}-f1\\.part");
  EXPECT_TRUE(std::regex_match(name, random_name)) << name;
  EXPECT_TRUE(is_locked(third.path()));
}

TEST(PrepareDownloadPartial, WithoutAManifestChecksumResumesOnlyThisDownloadsPartials) {
  // A checksum that cannot be read must count as absent: the 0x prefix makes manifest_crc32 return
  // nothing, so both rounds expect the same result.
  for (const std::optional<std::string>& crc32 :
       {std::optional<std::string>(), std::optional<std::string>("0x0a1b2c3d")}) {
    SCOPED_TRACE(crc32.value_or("absent"));
    TempDir dir;
    const std::string compatible = record_bytes(kCompatible);
    const fs::path own = dir / (download_piece(kDownloadId) + "p99999-12345678-f1.part");
    put_partial(own, compatible);
    // The partial to be chosen is made the oldest, so picking by time alone would take one of the
    // others.
    set_mtime(own, 1'000'000);
    // The last of these names starts with this download's piece but goes on with "junk" where a
    // process piece belongs, so a matching prefix is not enough.
    for (const std::string& name :
         {download_piece("other") + "p1-00000000-f1.part", std::string(".pelmar-f1.part"),
          download_piece(kDownloadId) + "junk-f1.part"}) {
      put_partial(dir / name, compatible);
      set_mtime(dir / name, 2'000'000);
    }
    const auto before = snapshot(dir.path());

    const PartialClaim claim = prepare_ok(dir.path(), the_file(crc32));

    EXPECT_EQ(claim.path(), own);
    EXPECT_EQ(snapshot(dir.path()), before);
  }
}

TEST(PrepareDownloadPartial, NeverOpensThroughALinkAtTheFreshName) {
  TempDir outside;
  put_file(outside / "precious", "precious", 0644);
  TempDir dir;
  // The target exists, so an open that followed the link would succeed and claim a file outside
  // the folder. The claim must instead get another name in the same folder and leave the link
  // alone.
  fs::create_symlink(outside / "precious", dir / fresh_name());

  const PartialClaim claim = prepare_ok(dir.path());

  EXPECT_NE(claim.path(), dir / fresh_name());
  EXPECT_EQ(claim.path().parent_path(), dir.path());
  EXPECT_TRUE(fs::is_symlink(dir / fresh_name()));
  EXPECT_EQ(read_file(outside / "precious"), "precious");
}

TEST(PrepareDownloadPartial, WorksInThePinnedFolderWhateverTakesItsPlace) {
  TempDir outside;
  TempDir dir;
  const PinnedDir folder = testing::pinned_then_swapped(dir.path(), "sub", outside.path());

  PartialListings listings;
  const Result<PartialClaim> claim =
      prepare_download_partial(folder, listings, kDownloadId, kTaskId, kChunk, the_file());
  ASSERT_TRUE(claim.ok()) << claim.error().debug();
  // The claim's path keeps the spelling "sub", while the file itself is now under "moved". Later
  // work on the partial must therefore go through the claim's folder and name, as the record
  // written below does, and not through its path.
  EXPECT_EQ(claim->path(), dir / "sub" / fresh_name());
  EXPECT_TRUE(testing::is_regular_file_entry(dir / "moved" / fresh_name()));
  ASSERT_TRUE(persist_download_resume_state(claim->folder(), download_resume_name(claim->name()),
                                            DownloadResumeState{})
                  .ok());
  EXPECT_TRUE(testing::is_regular_file_entry(dir / "moved" / download_resume_name(fresh_name())));
  // An empty outside folder shows that neither the partial nor its record was created by way of
  // the swapped path.
  EXPECT_EQ(testing::dir_entries(outside.path()), std::vector<std::string>{});
}

TEST(PrepareDownloadPartial, AFolderRemovedAfterItWasPinnedIsAnIoError) {
  TempDir dir;
  fs::create_directory(dir / "gone");
  const PinnedDir folder = pin_folder(dir / "gone");
  fs::remove(dir / "gone");
  PartialListings listings;
  const Result<PartialClaim> claim =
      prepare_download_partial(folder, listings, kDownloadId, kTaskId, kChunk, the_file());
  ASSERT_FALSE(claim.ok());
  // Creating an entry in a removed directory fails with ENOENT, which is errno 2 on Linux. The
  // whole error is compared, so the system's message has to reach the caller unchanged.
  EXPECT_EQ(claim.error(), CoreError::io("No such file or directory (os error 2)"))
      << claim.error().debug();
}

}  // namespace
}  // namespace pelmar::core
