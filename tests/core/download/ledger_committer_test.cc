#include "download/ledger_committer.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "download/partial_file.h"
#include "support/pinned_folder.h"
#include "support/temp_dir.h"

namespace pelmar::core {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using testing::put_file;
using testing::read_file;
using testing::TempDir;

constexpr auto kDeadline = std::chrono::seconds(30);

TEST(LedgerRewriteDue, WhenTheWaitingChangesAreAnEighthOfTheLedgerOrTheOldestWaitedLongEnough) {
  struct Case {
    const char* name;
    std::size_t pending;
    std::size_t entries;
    Duration waited;
    bool want;
  };
  const Case cases[] = {
      {"nothing waits", 0, 0, std::chrono::hours(1), false},
      {"the first entry", 1, 1, Duration::zero(), true},
      {"one in nine", 1, 9, kLedgerLongestWait - milliseconds(1), false},
      {"an eighth", 2, 16, Duration::zero(), true},
      {"less than an eighth", 2, 17, Duration::zero(), false},
      {"one in a hundred thousand, not waited long enough", 1, 100000,
       kLedgerLongestWait - milliseconds(1), false},
      {"one in a hundred thousand that waited long enough", 1, 100000, kLedgerLongestWait, true},
      {"a dropped entry of an emptied ledger", 1, 0, Duration::zero(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ledger_rewrite_due(c.pending, c.entries, c.waited), c.want);
  }
}

// Lowers the process's descriptor limit, which bounds how many finished files may wait
// for the ledger, for the length of a test.
class ScopedDescriptorLimit {
 public:
  explicit ScopedDescriptorLimit(rlim_t soft) {
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  }
  ~ScopedDescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  ScopedDescriptorLimit(const ScopedDescriptorLimit&) = delete;
  ScopedDescriptorLimit& operator=(const ScopedDescriptorLimit&) = delete;

 private:
  rlimit saved_{};
};

// A committer over a temporary destination whose ledger writes are recorded (text,
// the virtual time they started at, which of the files handed over so far existed
// then) and may be held.
class LedgerCommitterTest : public ::testing::Test {
 protected:
  struct Write {
    std::string text;
    MonoTime started;
    std::vector<bool> published;  // of names_, in order
  };

  // `fail_write`: which write fails (with Io "disk full"), if any; `loaded`: entries of
  // earlier files the ledger starts with.
  void start(std::function<void(std::size_t write_index)> during_write = {},
             std::optional<std::size_t> fail_write = std::nullopt, std::size_t loaded = 0) {
    DownloadTransferResume ledger{1, "dl", {}};
    for (std::size_t i = 0; i < loaded; ++i) {
      ledger.completed.push_back({.file_key = "earlier:" + std::to_string(i),
                                  .relative_path = "earlier-" + std::to_string(i),
                                  .file_size = 0,
                                  .crc32 = 0});
    }
    committer_ = std::make_unique<LedgerCommitter>(
        std::move(ledger), 3, destination_, *clock_,
        [this, during_write, fail_write](const std::string& text) -> Status {
          std::size_t index = 0;
          {
            std::lock_guard lock(mu_);
            Write write{.text = text, .started = clock_->now(), .published = {}};
            for (const std::string& name : names_) {
              write.published.push_back(fs::exists(dest_ / name));
            }
            writes_.push_back(std::move(write));
            index = writes_.size() - 1;
          }
          written_.notify_all();
          if (during_write) during_write(index);
          if (fail_write == index) return CoreError::io("disk full");
          return write_download_ledger(destination_, "dl", text);
        });
  }

  // A finished partial holding `content`, meant for `name` in `folder` (the
  // destination unless given).
  FinishedDownload finished(const std::string& name, const std::string& content,
                            const PinnedDir* folder = nullptr) {
    ManifestFile file;
    file.file_id = "id-" + name;
    file.file_name = name;
    file.size_bytes = content.size();
    PartialListings listings;
    Result<PartialClaim> claim = prepare_download_partial(folder ? *folder : destination_,
                                                          listings, "dl", "task-1", 1 << 20, file);
    EXPECT_TRUE(claim.ok()) << claim.error().debug();
    EXPECT_EQ(::pwrite(claim->fd(), content.data(), content.size(), 0),
              static_cast<ssize_t>(content.size()));
    {
      std::lock_guard lock(mu_);
      names_.push_back(name);
    }
    return FinishedDownload{.partial = std::move(claim).value(),
                            .resume_name = ".resume-" + name,
                            .target_name = name,
                            .key = "key-" + name,
                            .size = content.size(),
                            .crc32 = 0};
  }

  // The first write waits until release_ is set.
  void start_holding_first_write() {
    start([released = release_.get_future().share()](std::size_t index) {
      if (index == 0) released.wait_for(kDeadline);
    });
  }

  void publish(const std::string& name, const std::string& content) {
    ASSERT_TRUE(committer_->publish(finished(name, content)).ok());
  }

  void wait_for_writes(std::size_t count) {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(written_.wait_for(lock, kDeadline, [&] { return writes_.size() >= count; }));
  }

  std::vector<Write> writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }

  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  TempDir dest_;
  const PinnedDir destination_ = testing::pin_folder(dest_.path());
  std::mutex mu_;
  std::condition_variable written_;
  std::vector<Write> writes_;
  std::vector<std::string> names_;
  std::promise<void> release_;
  std::unique_ptr<LedgerCommitter> committer_;
};

TEST_F(LedgerCommitterTest, NamesEachFileBeforeItsRenameAndOneWriteCarriesAllThatWaited) {
  start_holding_first_write();
  publish("a.txt", "first");
  wait_for_writes(1);
  // While that write is in flight, two more files finish: neither starts a write.
  publish("b.txt", "second");
  publish("c.txt", "third");
  release_.set_value();
  ASSERT_TRUE(committer_->flush().ok());

  const std::vector<Write> all = writes();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_NE(all[0].text.find("a.txt"), std::string::npos);
  EXPECT_EQ(all[0].published, (std::vector<bool>{false}))
      << "a.txt is named before it is renamed";
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
    EXPECT_NE(all[1].text.find(name), std::string::npos) << name;
  }
  EXPECT_EQ(all[1].published, (std::vector<bool>{true, false, false}));
  EXPECT_EQ(read_file(dest_ / "a.txt"), "first");
  EXPECT_EQ(read_file(dest_ / "b.txt"), "second");
  EXPECT_EQ(read_file(dest_ / "c.txt"), "third");
  EXPECT_EQ(all[1].text, read_file(dest_ / download_ledger_name("dl")))
      << "the file holds the last write";
}

// Into a ledger of 16 earlier entries, the first file and the second wait (less than
// an eighth); the third makes an eighth, and one write names and publishes all three.
TEST_F(LedgerCommitterTest, WritesOnceTheWaitingFilesAreAnEighthOfTheLedger) {
  start({}, std::nullopt, /*loaded=*/16);
  publish("a.txt", "first");
  clock_->advance(kLedgerLongestWait - milliseconds(1));
  publish("b.txt", "second");
  EXPECT_FALSE(fs::exists(dest_ / "a.txt")) << "nothing is published before a write names it";
  publish("c.txt", "third");
  wait_for_writes(1);
  ASSERT_TRUE(committer_->flush().ok());

  const std::vector<Write> all = writes();
  ASSERT_EQ(all.size(), 1u) << "the first write came when the third file made an eighth";
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
    EXPECT_NE(all[0].text.find(name), std::string::npos) << name;
  }
  EXPECT_EQ(all[0].published, (std::vector<bool>{false, false, false}));
  EXPECT_EQ(read_file(dest_ / "a.txt"), "first");
  EXPECT_EQ(read_file(dest_ / "b.txt"), "second");
  EXPECT_EQ(read_file(dest_ / "c.txt"), "third");
}

// A file that finishes alone into a long ledger waits the longest wait for its write,
// and is published only after that write named it.
TEST_F(LedgerCommitterTest, AFileAloneIsWrittenAfterTheLongestWait) {
  start({}, std::nullopt, /*loaded=*/1000);
  const MonoTime finished_at = clock_->now();
  publish("a.txt", "first");
  clock_->advance(kLedgerLongestWait - milliseconds(1));
  EXPECT_FALSE(fs::exists(dest_ / "a.txt"));
  clock_->advance(milliseconds(1));
  wait_for_writes(1);
  ASSERT_TRUE(committer_->flush().ok());

  const std::vector<Write> all = writes();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].started, finished_at + kLedgerLongestWait);
  EXPECT_NE(all[0].text.find("a.txt"), std::string::npos);
  EXPECT_EQ(all[0].published, (std::vector<bool>{false}));
  EXPECT_EQ(read_file(dest_ / "a.txt"), "first");
}

// Files that keep finishing, too few to make an eighth, do not put off the write of the
// first: it comes the longest wait after that one finished.
TEST_F(LedgerCommitterTest, FilesFinishingMeanwhileDoNotPutOffTheLongestWait) {
  start({}, std::nullopt, /*loaded=*/1000);
  const MonoTime first_at = clock_->now();
  publish("a.txt", "first");
  clock_->advance(std::chrono::seconds(4));
  publish("b.txt", "second");
  clock_->advance(std::chrono::seconds(4));
  publish("c.txt", "third");
  clock_->advance(kLedgerLongestWait - std::chrono::seconds(8));
  wait_for_writes(1);
  ASSERT_TRUE(committer_->flush().ok());

  const std::vector<Write> all = writes();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].started, first_at + kLedgerLongestWait);
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
    EXPECT_NE(all[0].text.find(name), std::string::npos) << name;
  }
}

// As many finished files as may wait are written at once, however long the ledger, so
// the next job need not wait the longest wait for a place.
TEST_F(LedgerCommitterTest, AFullListOfWaitingFilesIsWrittenAtOnce) {
  const ScopedDescriptorLimit limit(64);  // 16 files may wait
  start({}, std::nullopt, /*loaded=*/100000);
  const MonoTime t0 = clock_->now();
  for (int i = 0; i < 16; ++i) publish("f" + std::to_string(i), "x");
  wait_for_writes(1);
  const Write first = writes()[0];
  EXPECT_EQ(first.started, t0) << "no time passed";
  for (int i = 0; i < 16; ++i) {
    EXPECT_NE(first.text.find("\"relativePath\":\"f" + std::to_string(i) + "\""),
              std::string::npos)
        << i;
  }
  ASSERT_TRUE(committer_->flush().ok());
  EXPECT_EQ(writes().size(), 1u);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(read_file(dest_ / ("f" + std::to_string(i))), "x") << i;
}

// Whatever waits is written and published by a flush (as at the end of every run),
// though the rules would have it wait.
TEST_F(LedgerCommitterTest, FlushWritesAndPublishesWhateverWaits) {
  start({}, std::nullopt, /*loaded=*/1000);
  publish("a.txt", "first");
  publish("b.txt", "second");
  ASSERT_TRUE(committer_->flush().ok());
  const std::vector<Write> all = writes();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].published, (std::vector<bool>{false, false}));
  EXPECT_EQ(read_file(dest_ / "a.txt"), "first");
  EXPECT_EQ(read_file(dest_ / "b.txt"), "second");
  EXPECT_EQ(all[0].text, read_file(dest_ / download_ledger_name("dl")));
}

TEST_F(LedgerCommitterTest, ANameTakenBeforeTheRenameSendsTheFileBesideIt) {
  start([&](std::size_t index) {
    if (index == 0) put_file(dest_ / "photo.jpg", "someone else's", 0644);
  });
  publish("photo.jpg", "ours");
  ASSERT_TRUE(committer_->flush().ok());
  EXPECT_EQ(read_file(dest_ / "photo.jpg"), "someone else's");
  EXPECT_EQ(read_file(dest_ / "photo (1).jpg"), "ours");
  const std::vector<Write> all = writes();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_NE(all[1].text.find("\"relativePath\":\"photo (1).jpg\""), std::string::npos);
  EXPECT_EQ(all[1].text.find("\"relativePath\":\"photo.jpg\""), std::string::npos);
}

TEST_F(LedgerCommitterTest, FilesWaitingForOneNameGetNamesOfTheirOwn) {
  start_holding_first_write();
  publish("first.txt", "0");
  wait_for_writes(1);
  FinishedDownload one = finished("x", "one");
  FinishedDownload two = finished("y", "two");
  one.target_name = two.target_name = "same.txt";
  ASSERT_TRUE(committer_->publish(std::move(one)).ok());
  ASSERT_TRUE(committer_->publish(std::move(two)).ok());
  release_.set_value();
  ASSERT_TRUE(committer_->flush().ok());
  EXPECT_EQ(read_file(dest_ / "same.txt"), "one");
  EXPECT_EQ(read_file(dest_ / "same (1).txt"), "two");
}

TEST_F(LedgerCommitterTest, AFailedRenameIsTheFlushsAnswer) {
  start([&](std::size_t) { fs::remove_all(dest_ / "gone"); });
  fs::create_directory(dest_ / "gone");
  const PinnedDir gone = testing::pin_folder(dest_ / "gone");
  ASSERT_TRUE(committer_->publish(finished("c.txt", "content", &gone)).ok());
  const Status flushed = committer_->flush();
  ASSERT_FALSE(flushed.ok());
  EXPECT_EQ(flushed.error(),
            CoreError::io("publish download without clobbering " + (dest_ / "gone/c.txt").native() +
                          ": No such file or directory (os error 2)"))
      << flushed.error().debug();
}

// A file whose naming write failed is not published, and no later write names it: its
// complete partial stays for the next run.
TEST_F(LedgerCommitterTest, AFailedWriteLeavesItsFilesUnpublishedAndUnnamed) {
  start({}, /*fail_write=*/0);
  publish("a.txt", "first");
  const Status flushed = committer_->flush();
  ASSERT_FALSE(flushed.ok());
  EXPECT_EQ(flushed.error(), CoreError::io("disk full"));
  EXPECT_FALSE(fs::exists(dest_ / "a.txt"));

  publish("b.txt", "second");
  ASSERT_FALSE(committer_->flush().ok()) << "the first failure stays the answer";
  const std::vector<Write> all = writes();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].text.find("a.txt"), std::string::npos);
  EXPECT_NE(all[1].text.find("b.txt"), std::string::npos);
  EXPECT_EQ(read_file(dest_ / "b.txt"), "second");
  std::vector<std::string> partials;
  for (const fs::directory_entry& entry : fs::directory_iterator(dest_.path())) {
    if (entry.path().extension() == ".part") partials.push_back(entry.path().filename());
  }
  EXPECT_EQ(partials.size(), 1u) << "a.txt's partial is kept";
}

// The rename happens in the folder that was pinned, even after its path has come to
// lead elsewhere.
TEST_F(LedgerCommitterTest, RenamesInsideThePinnedFolderWhateverTakesItsPlace) {
  TempDir outside;
  const PinnedDir sub = testing::pinned_then_swapped(dest_.path(), "sub", outside.path());
  start();
  ASSERT_TRUE(committer_->publish(finished("c.txt", "ours", &sub)).ok());
  ASSERT_TRUE(committer_->flush().ok());
  EXPECT_EQ(read_file(dest_ / "moved" / "c.txt"), "ours");
  EXPECT_TRUE(fs::is_empty(outside.path()));
  EXPECT_NE(writes()[0].text.find("\"relativePath\":\"sub/c.txt\""), std::string::npos);
}

}  // namespace
}  // namespace pelmar::core
