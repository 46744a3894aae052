#include "live/checkpoint_writer.h"

#include <poll.h>
#include <sys/inotify.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "core/live/case_folding_support.h"
#include "download/download_ledger.h"
#include "support/pinned_folder.h"
#include "support/temp_dir.h"

namespace pelmar::core {
namespace {

using namespace std::chrono_literals;

// The writer on virtual time, each write taking 10 ms, making package folders in a
// folder of its own; `fail_writes` makes writes fail.
class CheckpointWriterTest : public ::testing::Test {
 protected:
  // Gives one more package to the state; answers the state.
  MirrorState& add_package() {
    const std::string id = "p" + std::to_string(state_.packages.size());
    state_.packages[id] = PackageReceipt{.folder = id};
    return state_;
  }
  // Reserves a new folder for the package `id` named `name`, as a pass does; answers
  // the folder.
  std::string reserve(const std::string& id, const std::string& name) {
    return reserve_in(writer_, state_, id, name);
  }
  static std::string reserve_in(CheckpointWriter& writer, MirrorState& state, const std::string& id,
                                const std::string& name) {
    const Result<std::string> folder = writer.folders().reserve(state, id, name);
    EXPECT_TRUE(folder) << folder.error().debug();
    return folder ? *folder : "";
  }
  // What a kill would leave at every write (the previous write on disk): each package
  // folder made is named by a receipt on disk, and a receipt about to be written
  // closed has its folder.
  Status check_disk(const MirrorState& to_write) {
    for (const std::string& name : testing::dir_entries(dest_.path())) {
      if (name == foreign_) continue;
      bool named = false;
      if (!written_.empty()) {
        for (const auto& [id, receipt] : written_.back().packages) named |= receipt.folder == name;
      }
      EXPECT_TRUE(named) << name << " made before a write named it";
    }
    for (const auto& [id, receipt] : to_write.packages) {
      if (receipt.closed) {
        EXPECT_TRUE(std::filesystem::is_directory(dest_ / receipt.folder)) << id << " closed first";
      }
    }
    return ok_status();
  }

  ManualClock clock_;
  testing::TempDir dest_;
  std::string foreign_;  // an entry another program made in the destination
  MirrorState state_{.origin = "o", .user_id = "u", .destination = "d", .packages = {}};
  std::vector<MirrorState> written_;
  bool fail_writes_ = false;
  CancelFlagPtr cancel_ = make_cancel_flag();
  CheckpointWriter writer_{"unused",
                           clock_,
                           testing::pin_folder(dest_.path()),
                           state_,
                           cancel_,
                           [this](const MirrorState& state) -> Status {
                             clock_.advance(10ms);
                             if (fail_writes_) return CoreError::io("disk full");
                             PELMAR_CHECK(check_disk(state));
                             written_.push_back(state);
                             return ok_status();
                           }};
};

TEST_F(CheckpointWriterTest, ChangesWaitForThePaceAndTheNextWriteCarriesThemAll) {
  ASSERT_TRUE(writer_.changed(add_package()));  // the first change goes at once
  ASSERT_EQ(written_.size(), 1u);
  // For forty times the 10 ms the last write took, changes only wait.
  ASSERT_TRUE(writer_.changed(add_package()));
  clock_.advance(399ms);
  ASSERT_TRUE(writer_.changed(add_package()));
  EXPECT_EQ(written_.size(), 1u);
  clock_.advance(1ms);
  ASSERT_TRUE(writer_.changed(add_package()));
  ASSERT_EQ(written_.size(), 2u);
  EXPECT_EQ(written_.back(), state_);

  // A step that relies on the state being on disk writes it whatever the pace.
  ASSERT_TRUE(writer_.write_now(add_package()));
  ASSERT_EQ(written_.size(), 3u);
  // A flush writes only when something waits.
  ASSERT_TRUE(writer_.flush(state_));
  EXPECT_EQ(written_.size(), 3u);
  ASSERT_TRUE(writer_.changed(add_package()));
  EXPECT_EQ(written_.size(), 3u);
  ASSERT_TRUE(writer_.flush(state_));
  ASSERT_EQ(written_.size(), 4u);
  EXPECT_EQ(written_.back(), state_);
}

// A finished download's ledger is what lets a restart find its files done until the
// checkpoint names them received: it goes only after a write that does.
TEST_F(CheckpointWriterTest, AFinishedLedgerGoesOnlyAfterAWriteCoversTheState) {
  testing::TempDir dir;
  const PinnedDir folder = testing::pin_folder(dir.path());
  for (const std::string id : {"dl_1", "dl_2"}) {
    ASSERT_TRUE(persist_download_ledger(
        folder, DownloadTransferResume{.download_id = id, .completed = {}}));
  }
  const auto ledger_exists = [&](const std::string& id) {
    return std::filesystem::exists(dir / download_ledger_name(id));
  };

  // Nothing waits: the ledger goes at once.
  ASSERT_TRUE(writer_.write_now(add_package()));
  writer_.remove_ledger_after_write(*folder.share(), "dl_1");
  EXPECT_FALSE(ledger_exists("dl_1"));

  // The state that no longer names dl_2 waits for the pace, and so does its ledger,
  // through a write that fails too.
  ASSERT_TRUE(writer_.changed(add_package()));
  writer_.remove_ledger_after_write(*folder.share(), "dl_2");
  EXPECT_TRUE(ledger_exists("dl_2"));
  fail_writes_ = true;
  const Status failed = writer_.flush(state_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "disk full");
  EXPECT_TRUE(ledger_exists("dl_2"));

  fail_writes_ = false;
  ASSERT_TRUE(writer_.flush(state_));
  EXPECT_EQ(written_.back(), state_);
  EXPECT_FALSE(ledger_exists("dl_2"));
}

// A new package folder is made only by a write that names it (every write checks that
// the one before named each folder there), so a kill never leaves a folder that no
// receipt on disk names; a receipt is written closed only once its folder exists.
TEST_F(CheckpointWriterTest, ReservedFoldersAreMadeOnlyByTheWriteThatNamesThem) {
  EXPECT_EQ(reserve("a", "Photos"), "Photos");
  writer_.folders().record_closed(state_, "a", true);
  ASSERT_TRUE(writer_.changed(state_));  // the first change goes at once
  ASSERT_EQ(written_.size(), 1u);
  EXPECT_TRUE(std::filesystem::is_directory(dest_ / "Photos"));
  EXPECT_FALSE(writer_.folders().waits("a"));
  // Recorded closed once made: that waits for the pace, and the flush writes it.
  EXPECT_FALSE(written_.back().packages.at("a").closed);
  EXPECT_TRUE(state_.packages.at("a").closed);
  ASSERT_TRUE(writer_.flush(state_));
  ASSERT_EQ(written_.size(), 2u);
  EXPECT_EQ(written_.back(), state_);

  // Names taken on disk or reserved for another package are skipped.
  EXPECT_EQ(reserve("b", "Photos"), "Photos_1");
  EXPECT_EQ(reserve("c", "Photos"), "Photos_2");
  ASSERT_TRUE(writer_.changed(state_));
  EXPECT_EQ(written_.size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(dest_ / "Photos_1"));

  // Another program takes Photos_2 before it is made: the package gets the next free
  // name, written at once whatever the pace, as the checkpoint on disk must not name an
  // entry that is not the package's own.
  foreign_ = "Photos_2";
  std::filesystem::create_directory(dest_ / foreign_);
  clock_.advance(1s);
  ASSERT_TRUE(writer_.changed(state_));
  ASSERT_EQ(written_.size(), 4u);
  EXPECT_EQ(written_.back(), state_);
  EXPECT_EQ(state_.packages.at("c").folder, "Photos_3");
  EXPECT_FALSE(writer_.folders().waits("c"));
  EXPECT_EQ(testing::dir_entries(dest_.path()),
            (std::vector<std::string>{"Photos", "Photos_1", "Photos_2", "Photos_3"}));

  // A reserved folder waits through a failed write and is made by the next one.
  EXPECT_EQ(reserve("d", "Docs"), "Docs");
  fail_writes_ = true;
  ASSERT_FALSE(writer_.write_now(state_));
  EXPECT_FALSE(std::filesystem::exists(dest_ / "Docs"));
  fail_writes_ = false;
  ASSERT_TRUE(writer_.flush(state_));
  EXPECT_TRUE(std::filesystem::is_directory(dest_ / "Docs"));
}

// A cancel stops the making of folders at once. The pass, cut short, ends in a single
// write: the folders still reserved are forgotten with their receipts rather than made
// (the checkpoint on disk no longer names them), and their names are free again.
TEST_F(CheckpointWriterTest, AFlushAfterAPassCutShortForgetsTheFoldersStillReserved) {
  EXPECT_EQ(reserve("a", "Photos"), "Photos");
  ASSERT_TRUE(writer_.changed(state_));  // the first change goes at once and makes Photos
  writer_.folders().record_closed(state_, "a", true);
  EXPECT_EQ(reserve("b", "Docs"), "Docs");
  writer_.folders().record_closed(state_, "b", true);
  EXPECT_EQ(reserve("c", "Music"), "Music");
  cancel_->cancel();
  ASSERT_TRUE(writer_.write_now(state_));
  ASSERT_EQ(written_.size(), 2u);
  EXPECT_TRUE(writer_.folders().waits("b"));
  EXPECT_TRUE(writer_.folders().waits("c"));

  ASSERT_TRUE(writer_.flush_forgetting_reservations(state_));
  ASSERT_EQ(written_.size(), 3u);
  EXPECT_EQ(written_.back(), state_);
  ASSERT_EQ(state_.packages.size(), 1u);
  EXPECT_TRUE(state_.packages.at("a").closed);
  EXPECT_FALSE(writer_.folders().waits("b"));
  EXPECT_EQ(testing::dir_entries(dest_.path()), std::vector<std::string>{"Photos"});
  EXPECT_EQ(reserve("b", "Docs"), "Docs");
}

// A cancel that comes in a burst of folder making stops it at the next folder, not after
// the burst: a large first pass reserves tens of thousands of folders between writes.
TEST_F(CheckpointWriterTest, ACancelInABurstOfFolderMakingStopsItAtOnce) {
  constexpr std::size_t kFolders = 20000;
  for (std::size_t i = 0; i < kFolders; ++i) {
    reserve("p" + std::to_string(i), "F" + std::to_string(i));
  }
  // Cancels as soon as the first folder is made.
  const UniqueFd watch{::inotify_init1(IN_CLOEXEC)};
  ASSERT_TRUE(watch.valid());
  ASSERT_GE(::inotify_add_watch(watch.get(), dest_.path().c_str(), IN_CREATE), 0);
  std::jthread canceller([&] {
    pollfd ready{.fd = watch.get(), .events = POLLIN, .revents = 0};
    if (::poll(&ready, 1, 60000) == 1) cancel_->cancel();
  });
  ASSERT_TRUE(writer_.write_now(state_));
  canceller.join();
  ASSERT_TRUE(cancel_->is_cancelled());
  std::size_t reserved = 0;
  for (std::size_t i = 0; i < kFolders; ++i) {
    reserved += writer_.folders().waits("p" + std::to_string(i)) ? 1 : 0;
  }
  EXPECT_GT(reserved, kFolders / 2);
  EXPECT_EQ(testing::dir_entries(dest_.path()).size(), kFolders - reserved);
}

// A receipt can name a folder that is not made: a cancel stops the making after the
// write that named it, the making fails, or the user deletes the folder. The name stays
// the receipt's: a new package of the same name gets another folder, in the same session
// and in the next, and only the receipt's own package, finding its folder gone, may take
// it again.
TEST_F(CheckpointWriterTest, ANameAReceiptHoldsIsNeverGivenToAnotherPackage) {
  enum class End { kCancelInTheMaking, kMakeFails, kUserDeletesTheFolder, kTakenThenCancel };
  struct Case {
    const char* name;
    End end;
    std::string held;  // the folder the receipt names, missing
    std::string next;  // what a new package titled Docs gets
  };
  const Case cases[] = {
      {"a cancel in the making", End::kCancelInTheMaking, "Docs", "Docs_1"},
      {"the making fails", End::kMakeFails, "Docs", "Docs_1"},
      {"the user deletes the folder", End::kUserDeletesTheFolder, "Docs", "Docs_1"},
      // Another program makes Docs first: the receipt is given Docs_1, and the cancel
      // comes with the write that names it.
      {"another program takes the name, then a cancel", End::kTakenThenCancel, "Docs_1", "Docs_2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dest;
    MirrorState state{.origin = "o", .user_id = "u", .destination = "d", .packages = {}};
    std::optional<MirrorState> written;
    const CancelFlagPtr cancel = make_cancel_flag();
    const auto write = [&](const MirrorState& to_write) -> Status {
      written = to_write;
      if (c.end == End::kTakenThenCancel && to_write.packages.at("a").folder != "Docs") {
        cancel->cancel();
      }
      return ok_status();
    };
    {
      CheckpointWriter first("unused", clock_, testing::pin_folder(dest.path()), state, cancel,
                             write);
      EXPECT_EQ(reserve_in(first, state, "a", "Docs"), "Docs");
      switch (c.end) {
        case End::kCancelInTheMaking:
          cancel->cancel();
          EXPECT_TRUE(first.changed(state));
          break;
        case End::kMakeFails:
          std::filesystem::remove(dest.path());
          EXPECT_FALSE(first.changed(state));
          std::filesystem::create_directory(dest.path());
          break;
        case End::kUserDeletesTheFolder:
          first.folders().record_closed(state, "a", true);
          EXPECT_TRUE(first.changed(state));
          EXPECT_TRUE(first.flush(state));
          std::filesystem::remove(dest / "Docs");
          break;
        case End::kTakenThenCancel:
          std::filesystem::create_directory(dest / "Docs");
          EXPECT_TRUE(first.changed(state));
          break;
      }
      ASSERT_TRUE(written);
      EXPECT_EQ(written->packages.at("a").folder, c.held);
      ASSERT_FALSE(std::filesystem::exists(dest / c.held));
      MirrorState same_session = state;
      EXPECT_EQ(reserve_in(first, same_session, "b", "Docs"), c.next);
    }

    // The next session starts from the checkpoint as written.
    MirrorState loaded = *written;
    CheckpointWriter next("unused", clock_, testing::pin_folder(dest.path()), loaded,
                          make_cancel_flag(), write);
    EXPECT_EQ(reserve_in(next, loaded, "c", "Docs"), c.next);
    if (!loaded.packages.at("a").closed) {
      EXPECT_EQ(reserve_in(next, loaded, "a", "Docs"), c.held);
    }
    ASSERT_TRUE(next.changed(loaded));
    EXPECT_EQ(written->packages.at("c").folder, c.next);
    EXPECT_TRUE(std::filesystem::is_directory(dest / c.next));
  }
}

// A checkpoint written before names were held this way may have two receipts naming one
// folder, or names that differ only in case (one folder on a disk that folds case).
// While both name it, neither is given the name back nor is any new package; once one of
// them has another folder, the other may take its own name again.
TEST_F(CheckpointWriterTest, ANameTwoOldReceiptsShareGoesBackOnlyToTheLastOfThem) {
  struct Case {
    const char* name;
    std::string a_folder;
    std::string b_folder;
  };
  const Case cases[] = {{"one spelling", "Docs", "Docs"},
                        {"spellings that differ in case", "Docs", "docs"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dest;
    MirrorState state{.origin = "o", .user_id = "u", .destination = "d", .packages = {}};
    state.packages["a"] = PackageReceipt{.folder = c.a_folder};
    state.packages["b"] = PackageReceipt{.folder = c.b_folder};
    CheckpointWriter writer("unused", clock_, testing::pin_folder(dest.path()), state,
                            make_cancel_flag(), [](const MirrorState&) { return ok_status(); });
    EXPECT_EQ(reserve_in(writer, state, "a", c.a_folder), "Docs_1");
    EXPECT_EQ(reserve_in(writer, state, "c", "Docs"), "Docs_2");
    EXPECT_EQ(reserve_in(writer, state, "b", c.b_folder), c.b_folder);
  }
}

// A name a receipt holds is taken in every letter case, among many held names: a few
// held names sit together in the map whatever their hashes, so only a larger map shows
// whether names that fold alike are found as one.
TEST_F(CheckpointWriterTest, ANameAReceiptHoldsIsTakenInEveryLetterCase) {
  struct Case {
    std::string held;   // an old receipt's folder, not made
    std::string asked;  // a new package's folder name, differing from it only in case
  };
  const Case cases[] = {{"Docs", "docs"},   {"PHOTOS", "photos"}, {"music", "Music"},
                        {"Notes", "NOTES"}, {"mail", "Mail"},     {"WORK", "work"},
                        {"Plans", "PLANS"}, {"books", "Books"}};
  MirrorState state = state_;
  for (const Case& c : cases) state.packages["old " + c.held] = PackageReceipt{.folder = c.held};
  FolderReservations folders(testing::pin_folder(dest_.path()), state);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    const Result<std::string> folder = folders.reserve(state, "new " + c.asked, c.asked);
    ASSERT_TRUE(folder) << folder.error().debug();
    EXPECT_EQ(*folder, c.asked + "_1");
  }
}

// On a disk that folds case, the old receipts naming Docs and docs share one folder,
// spelled as the package that made it spelled it: the other package must not take it for
// its own (it is received anew into a folder of its own). A receipt whose name no other
// receipt's folds like takes the entry its name finds: the destination is listed only
// when names are shared so.
TEST_F(CheckpointWriterTest, OnADiskThatFoldsCaseAReceiptNeverTakesAnothersFolderForItsOwn) {
  std::filesystem::create_directory(dest_ / "docs");
  const testing::ScopedCaseFoldingLookups folding(dest_.path());
  MirrorState old = state_;
  old.packages["a"] = PackageReceipt{.folder = "Docs"};
  old.packages["b"] = PackageReceipt{.folder = "docs"};
  const FolderReservations both(testing::pin_folder(dest_.path()), old);
  EXPECT_FALSE(*both.receipt_folder_exists("Docs"));
  EXPECT_TRUE(*both.receipt_folder_exists("docs"));

  old.packages.erase("b");
  const FolderReservations alone(testing::pin_folder(dest_.path()), old);
  EXPECT_TRUE(*alone.receipt_folder_exists("Docs"));
}

}  // namespace
}  // namespace pelmar::core
