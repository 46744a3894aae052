#include "live/checkpoint_writer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "download/download_ledger.h"
#include "support/pinned_folder.h"
#include "support/temp_dir.h"

namespace pelmar::core {
namespace {

using namespace std::chrono_literals;

// The writer on virtual time, each write taking 10 ms; `fail_writes` makes writes fail.
class CheckpointWriterTest : public ::testing::Test {
 protected:
  // Gives one more package to the state; answers the state.
  const MirrorState& add_package() {
    const std::string id = "p" + std::to_string(state_.packages.size());
    state_.packages[id] = PackageReceipt{.folder = id};
    return state_;
  }

  ManualClock clock_;
  MirrorState state_{.origin = "o", .user_id = "u", .destination = "d", .packages = {}};
  std::vector<MirrorState> written_;
  bool fail_writes_ = false;
  CheckpointWriter writer_{"unused", clock_, [this](const MirrorState& state) -> Status {
                             clock_.advance(10ms);
                             if (fail_writes_) return CoreError::io("disk full");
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
    ASSERT_TRUE(persist_download_ledger(folder, DownloadTransferResume{.download_id = id, .completed = {}}));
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

}  // namespace
}  // namespace pelmar::core
