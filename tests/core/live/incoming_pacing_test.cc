// The receiver writes its checkpoint paced: a cancel among many packages ends with
// everything written.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/live/live_engine_support.h"
#include "live/incoming_receiver.h"
#include "live/mirror_state.h"
#include "support/wait_until.h"

namespace pelmar::core::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using IncomingPacingTest = LiveEngineTest;

TEST_F(IncomingPacingTest, ACancelAmongManyPackagesEndsWithEveryFolderRecorded) {
  admin().post("/__dev/incoming/seed",
               {{"email", SignedInService::kEmail}, {"count", 3000}});
  const CancelFlagPtr cancel = make_cancel_flag();
  std::optional<Status> ended;
  std::jthread receiver([&] { ended = receive(all_packages(), false, cancel); });
  struct CancelOnExit {
    const CancelFlagPtr& cancel;
    ~CancelOnExit() { cancel->cancel(); }
  } const cancel_on_exit{cancel};
  ASSERT_TRUE(wait_until(
      [&] { return admin().requests_matching("GET", "/api/desktop/v1/transfers/*/live") >= 300; },
      120s, "the receiver among the packages"));
  cancel->cancel();
  receiver.join();

  ASSERT_TRUE(ended);
  ASSERT_FALSE(*ended);
  EXPECT_TRUE(ended->error().is(CoreError::Kind::Cancelled));
  // The changes that waited for the pace were written before the end: every folder the
  // receiver made is in the checkpoint.
  const MirrorState state = *parse_mirror_state(read_file(checkpoint_path()));
  std::set<std::string> recorded;
  for (const auto& [id, receipt] : state.packages) recorded.insert(receipt.folder);
  std::set<std::string> made;
  for (const auto& entry : fs::directory_iterator(dest_.path())) {
    if (entry.is_directory()) made.insert(entry.path().filename().string());
  }
  EXPECT_GE(made.size(), 299u);
  EXPECT_EQ(recorded, made);
}

}  // namespace
}  // namespace pelmar::core::testing
