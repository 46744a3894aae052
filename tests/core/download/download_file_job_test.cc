/*
 * Downloads single files of a prepared upload through `download_file` and checks what that leaves
 * in the destination folder, the ledger file, the progress events and the server's request
 * counters. A test sends files, may tamper with the destination or the server's answers, then
 * builds a bench and runs the job on one manifest index. The flush after the job matters, because
 * a finished file can still be waiting in the `LedgerCommitter` under its partial name. The bench
 * reads the ledger from disk, so a second bench over the same download id behaves like a later run
 * that finds what the first one wrote.
 */
#include "download/download_file_job.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/download/download_engine_support.h"
#include "download/download_ledger.h"
#include "download/local_names.h"
#include "support/pinned_folder.h"

namespace pelmar::core {
namespace {

namespace fs = std::filesystem;
using testing::dir_entries;
using testing::DownloadEngineTest;
using testing::EventLog;
using testing::put_file;
using testing::read_file;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kGiB = 1024 * kMiB;

TEST(DownloadChunkSizeTest, GrowsSoNoFileHasMoreThan4096Chunks) {
  struct Case {
    std::string name;
    std::uint64_t size;
    // Unset means the manifest says nothing about ranges; the 10-byte row shows that this gives
    // the same 32 MiB chunk as true.
    std::optional<bool> range_supported;
    std::uint64_t want;
  };
  // 4096 chunks of 32 MiB cover exactly 128 GiB, so one byte more needs a larger chunk, and the
  // next whole MiB is 33. For 1 TiB, 1048576 MiB / 4096 gives 256 MiB with no rounding. Without
  // ranges the file is a single chunk of its own size, except that an empty file gets 1 rather
  // than 0.
  const Case cases[] = {
      {"empty with ranges", 0, true, 32 * kMiB},
      {"empty without ranges", 0, false, 1},
      {"without ranges: the whole file", 5 * kGiB, false, 5 * kGiB},
      {"absent range support means ranges", 10, std::nullopt, 32 * kMiB},
      {"128 GiB", 128 * kGiB, true, 32 * kMiB},
      {"128 GiB and one byte", 128 * kGiB + 1, true, 33 * kMiB},
      {"1 TiB", 1024 * kGiB, true, 256 * kMiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManifestFile file;
    file.size_bytes = c.size;
    file.range_supported = c.range_supported;
    EXPECT_EQ(download_chunk_size(file), c.want);
  }
}

// One file's job run directly, with the holder, gate and ledger its driver would lend.
class DownloadFileJobTest : public DownloadEngineTest {
 protected:
  // Members are destroyed in reverse order, so the ledger goes before the destination it was built
  // with, and the bench's hold on the tracker before the log. Keep that order when adding fields.
  struct Bench {
    std::string download_id;
    std::string task_id = "task-1";
    std::optional<PinnedDir> destination;
    EventLog log;
    std::shared_ptr<ProgressTracker> tracker;
    CancelFlagPtr cancel = make_cancel_flag();
    std::unique_ptr<ManifestHolder> holder;
    std::unique_ptr<RenewalGate> gate;
    std::unique_ptr<LedgerCommitter> ledger;
    PartialListings partials;
  };

  // A bench over `download_id` whose manifest was obtained `age` ago.
  std::unique_ptr<Bench> bench(const std::string& download_id, Duration age = {}) {
    // Allocated on the heap so that returning the bench moves only the pointer: the log given to
    // the tracker keeps its address.
    auto b = std::make_unique<Bench>();
    b->download_id = download_id;
    b->destination = testing::pin_folder(dest_.path());
    Manifest manifest = manifest_of(download_id);
    b->tracker = tracker_for(manifest, b->log);
    b->holder = std::make_unique<ManifestHolder>(manifest.files, clock().now());
    b->gate = std::make_unique<RenewalGate>(clock().now());
    // The clock moves only after the holder and the gate have taken their times; advancing it
    // earlier would leave the manifest brand new whatever `age` says.
    clock().advance(age);
    // Entries that an earlier run over this id wrote are loaded here, which is how the tests reach
    // the path for files already finished.
    b->ledger =
        std::make_unique<LedgerCommitter>(load_download_ledger(*b->destination, download_id),
                                          manifest.files.size(), *b->destination, clock());
    return b;
  }

  // The job, then the publication of what it finished, as its driver would.
  Status run(Bench& b, std::size_t index) {
    Status job = download_file(DownloadJobContext{.client = client(),
                                            .download_id = b.download_id,
                                            .destination = *b.destination,
                                            .task_id = b.task_id,
                                            .tracker = b.tracker,
                                            .cancel = *b.cancel,
                                            .holder = *b.holder,
                                            .gate = *b.gate,
                                            .ledger = *b.ledger,
                                            .partials = b.partials},
                         index);
    // The flush runs even when the job failed. The job's own error wins, and a flush error is
    // returned only if the job succeeded.
    Status published = b.ledger->flush();
    return job ? published : job;
  }

  // The ledger file's entries as written.
  std::vector<DownloadCompletedFile> ledger_entries(const std::string& download_id) const {
    return load_download_ledger(testing::pin_folder(dest_.path()), download_id).completed;
  }

  // Only the ledger is filtered out, by its suffix. Names of partials and resume records stay in
  // the list, so comparing it with the expected files also proves that none is left over.
  std::vector<std::string> dest_names_without_ledger() const {
    std::vector<std::string> names = dir_entries(dest_.path());
    std::erase_if(names, [](const std::string& n) { return n.ends_with(".download.json"); });
    return names;
  }
};

TEST_F(DownloadFileJobTest, PublishesBesideAnExistingFileAndRecordsThatName) {
  const std::string id = send({{"photo.jpg", "new picture"}});
  put_file(dest_ / "photo.jpg", "old picture", 0644);
  auto b = bench(id);
  ASSERT_TRUE(run(*b, 0).ok());
  EXPECT_EQ(read_file(dest_ / "photo.jpg"), "old picture");
  EXPECT_EQ(read_file(dest_ / "photo (1).jpg"), "new picture");
  const std::vector<DownloadCompletedFile> entries = ledger_entries(id);
  ASSERT_EQ(entries.size(), 1u);
  // The entry must hold the name actually published, not the manifest's `photo.jpg`, or a later
  // run would check the older file that is not ours.
  EXPECT_EQ(entries[0].relative_path, "photo (1).jpg");
  EXPECT_EQ(entries[0].file_size, 11u);
  EXPECT_EQ(dest_names_without_ledger(),
            (std::vector<std::string>{"photo (1).jpg", "photo.jpg"}))
      << "no partial or resume record is left";
  EXPECT_EQ(b->tracker->files_done(), 1u);
  // Nor does the run's listing hold them for a later file.
  const Result<PartialNamesFound> listed =
      b->partials.candidates(*b->destination, download_file_key(b->holder->file(0)));
  ASSERT_TRUE(listed.ok()) << listed.error().debug();
  EXPECT_TRUE(listed->partials.empty() && listed->records.empty())
      << "partials: " << listed->partials.size() << ", records: " << listed->records.size();
}

// A file is counted while it is still the current file, whether it was fetched or found
// intact from an earlier run: no event shows all its bytes with the file neither counted
// nor named.
TEST_F(DownloadFileJobTest, NoEventShowsAFilesBytesWithTheFileNeitherCountedNorCurrent) {
  const std::string id = send({{"one.txt", "twelve bytes"}});
  // The order matters: the first pass publishes the file and writes the ledger, and the second
  // pass, over the same id and folder, finds both.
  for (const char* run_name : {"fetched", "found intact"}) {
    SCOPED_TRACE(run_name);
    auto b = bench(id);
    ASSERT_TRUE(run(*b, 0).ok());
    const std::vector<ProgressEvent> events = b->log.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().files_done, 1u);
    for (const ProgressEvent& event : events) {
      // "twelve bytes" is 12 bytes long, so this picks the events that show the whole file done
      // but not yet counted; those must still name it.
      if (event.done_bytes == 12 && event.files_done == 0) {
        EXPECT_EQ(event.current_file, std::optional<std::string>("one.txt")) << event.phase;
      }
    }
  }
}

TEST_F(DownloadFileJobTest, CreatesTheSendersFoldersAndReusesExistingOnes) {
  const std::string id = send({{"a/b/c.txt", "deep"}});
  // Only `a` exists beforehand, so one run covers both reusing a folder and creating the missing
  // `b` below it.
  fs::create_directory(dest_ / "a");
  auto b = bench(id);
  ASSERT_TRUE(run(*b, 0).ok());
  EXPECT_EQ(read_file(dest_ / "a" / "b" / "c.txt"), "deep");
  ASSERT_EQ(ledger_entries(id).size(), 1u);
  EXPECT_EQ(ledger_entries(id)[0].relative_path, "a/b/c.txt");
}

// A folder planted as a symbolic link must not lead the download anywhere else.
TEST_F(DownloadFileJobTest, RefusesAFolderComponentThatIsALink) {
  const std::string id = send({{"a/c.txt", "deep"}});
  testing::TempDir elsewhere;
  fs::create_directory_symlink(elsewhere.path(), dest_ / "a");
  auto b = bench(id);
  Status outcome = run(*b, 0);
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().text(),
            "download folder component is not a safe directory: " + (dest_ / "a").string());
  EXPECT_TRUE(dir_entries(elsewhere.path()).empty());
  // The folder is refused before a single storage request, so no bytes are fetched for a file that
  // has nowhere to go.
  EXPECT_EQ(storage_gets(), 0u);
}

// Bytes that differ from the manifest's checksum, and a manifest that calls a file of
// another checksum empty (a negative size reads as 0): neither is published.
TEST_F(DownloadFileJobTest, CrcMismatchLeavesNeitherFileNorPartial) {
  struct Case {
    const char* name;
    Json fault;
    // The checksum the error must report, or null where only the text up to "got " is compared.
    // The CRC-32 of no bytes is 0, hence the eight zeros for both sizes that read as empty.
    const char* got;
  };
  const Case cases[] = {
      {"corrupted byte",
       {{"method", "GET"}, {"path", "/storage/*"}, {"corruptAt", 0}, {"times", -1}},
       nullptr},
      {"size 0",
       {{"path", "/api/desktop/v1/downloads/*/manifest"}, {"setFields", {{"files.0.sizeBytes", 0}}}},
       "00000000"},
      {"negative size",
       {{"path", "/api/desktop/v1/downloads/*/manifest"}, {"setFields", {{"files.0.sizeBytes", -5}}}},
       "00000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = send({{"photo.jpg", "new picture"}});
    // The fault has to be in place before `bench`, which obtains the manifest; added later, the
    // size rows would start from an unaltered one.
    admin().add_fault(c.fault);
    auto b = bench(id);
    Status outcome = run(*b, 0);
    // Cleared right after the run, so that the next row's upload and manifest do not meet this
    // row's fault.
    admin().reset();
    ASSERT_FALSE(outcome.ok());
    const std::string prefix = "CRC mismatch for photo.jpg: expected " +
                               b->holder->file(0).crc32.value_or("") + ", got ";
    EXPECT_TRUE(outcome.error().text().starts_with(prefix)) << outcome.error().text();
    if (c.got) {
      EXPECT_EQ(outcome.error().text(), prefix + c.got);
    }
    // Not even a ledger file appears: the failed job handed nothing over, so the flush had nothing
    // to write. The next row relies on this, as it shares the folder.
    EXPECT_TRUE(dir_entries(dest_.path()).empty());
  }
}

TEST_F(DownloadFileJobTest, CancelledBeforeASlotTouchesNothing) {
  const std::string id = send({{"photo.jpg", "new picture"}});
  auto b = bench(id);
  b->cancel->cancel();
  Status outcome = run(*b, 0);
  ASSERT_FALSE(outcome.ok());
  EXPECT_TRUE(outcome.error().is(CoreError::Kind::Cancelled));
  EXPECT_TRUE(dir_entries(dest_.path()).empty());
  // The log is attached when the bench is built, so an empty one means that the cancelled job
  // reported no progress at all, not even a phase.
  EXPECT_TRUE(b->log.events().empty());
}

TEST_F(DownloadFileJobTest, RenewsAManifestOlderThan720Seconds) {
  struct Case {
    std::string name;
    Duration age;
    std::uint64_t want_renewals;
  };
  const Case cases[] = {
      {"exactly 720 s", std::chrono::seconds(720), 0},
      {"721 s", std::chrono::seconds(721), 1},
  };
  // Each row downloads a file of its own. The first row's file is in the ledger afterwards, so a
  // second run on it would find it intact instead of fetching it.
  const std::string id = send({{"a.txt", "alpha"}, {"b.txt", "bravo"}});
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // The clock is shared and stays advanced between rows, but each bench stamps its holder with
    // the current time first, so the ages do not add up to 1441 s.
    auto b = bench(id, c.age);
    admin().reset();
    ASSERT_TRUE(run(*b, i).ok());
    EXPECT_EQ(admin().requests("POST /api/desktop/v1/downloads/" + id + "/renew"),
              c.want_renewals);
  }
}

// The ledger's entry is trusted only while the file it names is still the published
// copy; otherwise it is dropped from the ledger file and the file fetched again under
// the first free name.
TEST_F(DownloadFileJobTest, LedgerSkipsOnlyIntactCopies) {
  struct Case {
    std::string name;
    void (*tamper)(const fs::path& published);
    bool want_skip;
    std::string want_name;
  };
  // Only deletion frees `photo.jpg` for reuse; in the other tampered rows something still occupies
  // it, so the fresh copy becomes `photo (1).jpg`. "old picture" has the same 11 bytes in length
  // as "new picture", so a size check alone would accept it.
  const Case cases[] = {
      {"intact", [](const fs::path&) {}, true, "photo.jpg"},
      {"deleted", [](const fs::path& p) { fs::remove(p); }, false, "photo.jpg"},
      {"same size, other bytes",
       [](const fs::path& p) { put_file(p, "old picture", 0644); }, false, "photo (1).jpg"},
      {"truncated", [](const fs::path& p) { put_file(p, "new", 0644); }, false, "photo (1).jpg"},
      {"replaced by a link",
       [](const fs::path& p) {
         // The real file is moved, not changed, so the link still leads to the right bytes. Only
         // the kind of the directory entry gives it away.
         const fs::path real = p.parent_path() / "elsewhere.jpg";
         fs::rename(p, real);
         fs::create_symlink(real, p);
       },
       false, "photo (1).jpg"},
  };
  const std::string id = send({{"photo.jpg", "new picture"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the ledger too, so each row's first run is a first download and not a continuation
    // of the row before.
    for (const std::string& name : dir_entries(dest_.path())) fs::remove_all(dest_ / name);
    {
      // The inner block ends the first run's bench, with its committer and pinned folder, before
      // the published file is tampered with.
      auto first = bench(id);
      ASSERT_TRUE(run(*first, 0).ok());
    }
    c.tamper(dest_ / "photo.jpg");
    // Counting restarts here so that `storage_gets()` covers the second run alone. The 11 bytes
    // fit in one chunk, which makes a refetch exactly one GET.
    admin().reset();

    auto again = bench(id);
    ASSERT_TRUE(run(*again, 0).ok());
    EXPECT_EQ(storage_gets(), c.want_skip ? 0u : 1u);
    const std::vector<ProgressEvent> events = again->log.events();
    EXPECT_TRUE(std::any_of(events.begin(), events.end(),
                            [](const ProgressEvent& e) { return e.phase == "verifying"; }));
    // Bytes count once: 11 and not 22, even where an old copy of the full size was checked and
    // rejected before the fetch.
    EXPECT_EQ(again->tracker->done_bytes(), 11u);
    EXPECT_EQ(again->tracker->files_done(), 1u);
    const std::vector<DownloadCompletedFile> entries = ledger_entries(id);
    // The stale entry is replaced, not joined by a second one for the same file.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].relative_path, c.want_name);
    EXPECT_EQ(read_file(dest_ / c.want_name), "new picture");
  }
}

}  // namespace
}  // namespace pelmar::core
