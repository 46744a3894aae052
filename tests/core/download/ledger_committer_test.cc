#include "download/ledger_committer.h"

#include <gtest/gtest.h>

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

TEST(LedgerRewritePace, WaitsTheLongerOfTheFactorTimesTheDurationAndTheBytesAtTheBudget) {
  const MonoTime t0 = MonoTime() + std::chrono::hours(1);
  constexpr std::uint64_t kBudget = LedgerRewritePace::kBytesPerSecond;
  struct Case {
    const char* name;
    Duration duration;
    std::uint64_t bytes;
    Duration want_after_end;
  };
  const Case cases[] = {
      {"an instant rewrite of nothing", Duration::zero(), 0, Duration::zero()},
      {"a slow rewrite of a short ledger", milliseconds(2), 1000,
       milliseconds(2) * LedgerRewritePace::kIdleFactor},
      {"a slow rewrite of a long ledger", milliseconds(40), kBudget / 10,
       milliseconds(40) * LedgerRewritePace::kIdleFactor},
      {"a fast rewrite of a long ledger", milliseconds(1), kBudget * 2, std::chrono::seconds(2)},
      {"an instant rewrite of a long ledger", Duration::zero(), kBudget / 4, milliseconds(250)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LedgerRewritePace pace;
    EXPECT_LE(pace.earliest_start(), t0) << "the first rewrite starts at once";
    pace.rewrote(t0, t0 + c.duration, c.bytes);
    EXPECT_EQ(pace.earliest_start(), t0 + c.duration + c.want_after_end);
  }
}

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

  LedgerCommitterTest()
      : tracker_(ProgressTracker::create(make_progress_sink([](const ProgressEvent&) {}), "task-1",
                                         "download", 0, 3, clock_)) {}

  // `fail_write`: which write fails (with Io "disk full"), if any.
  void start(std::function<void(std::size_t write_index)> during_write = {},
             std::optional<std::size_t> fail_write = std::nullopt) {
    committer_ = std::make_unique<LedgerCommitter>(
        DownloadTransferResume{1, "dl", {}}, 3, destination_, *clock_, tracker_,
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
  std::shared_ptr<ProgressTracker> tracker_;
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
  EXPECT_EQ(tracker_->files_done(), 3u);
  EXPECT_EQ(all[1].text, read_file(dest_ / download_ledger_name("dl")))
      << "the file holds the last write";
}

TEST_F(LedgerCommitterTest, RewritesNoSoonerThanTheFactorTimesTheLastDurationAfterIt) {
  start([&](std::size_t) { clock_->advance(milliseconds(10)); });
  publish("a.txt", "first");
  ASSERT_TRUE(committer_->flush().ok());
  const MonoTime first_end = writes()[0].started + milliseconds(10);
  publish("b.txt", "second");
  for (int step = 0; step < LedgerRewritePace::kIdleFactor; ++step) {
    clock_->advance(milliseconds(10));
  }
  wait_for_writes(2);
  EXPECT_GE(writes()[1].started, first_end + LedgerRewritePace::kIdleFactor * milliseconds(10));
  ASSERT_TRUE(committer_->flush().ok());
  EXPECT_EQ(read_file(dest_ / "b.txt"), "second");
}

TEST_F(LedgerCommitterTest, FlushWritesAtOnceWhateverThePace) {
  start([&](std::size_t) { clock_->advance(milliseconds(10)); });
  publish("a.txt", "first");
  wait_for_writes(1);
  publish("b.txt", "second");
  ASSERT_TRUE(committer_->flush().ok());
  ASSERT_EQ(writes().size(), 2u);
  EXPECT_EQ(read_file(dest_ / "b.txt"), "second");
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
  EXPECT_EQ(tracker_->files_done(), 0u);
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
  EXPECT_EQ(tracker_->files_done(), 0u);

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
