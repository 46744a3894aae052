#include "live/watch_session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "base/task.h"
#include "core/live/live_engine_support.h"
#include "live/watch_upload_loop.h"
#include "support/wait_until.h"

namespace pelmar::core::testing {
namespace {

namespace fs = std::filesystem;

using WatchSessionTest = LiveEngineTest;

// Files the service holds complete in its watch transfers.
std::size_t watched_files(const DevServiceAdmin& admin) {
  std::size_t count = 0;
  const Json listed = admin.get("/__dev/transfers");
  for (const Json& transfer : listed["transfers"]) {
    if (!transfer.value("watch", false)) continue;
    for (const Json& file : transfer["files"]) count += file.contains("crc32") && !file["crc32"].is_null();
  }
  return count;
}

TEST_F(WatchSessionTest, RefusesABadGraceOrFolderBeforeCreatingAnything) {
  TempDir folder;
  fs::create_directory_symlink(folder.path(), dest_ / "link");
  struct Case {
    const char* name;
    WatchJob job;
    std::string want;
  };
  const Case cases[] = {
      {"grace 59", WatchJob{.folder = folder.path().string(), .grace_seconds = 59},
       "Connection grace must be 60\u2013900 seconds."},
      {"grace 901", WatchJob{.folder = folder.path().string(), .grace_seconds = 901},
       "Connection grace must be 60\u2013900 seconds."},
      {"folder is a link", WatchJob{.folder = (dest_ / "link").string()},
       "Choose a regular watch directory."},
      {"link of another server",
       WatchJob{.folder = folder.path().string(),
                .upload_link = "http://127.0.0.1:1/u/" + std::string(48, 'a')},
       "The upload link must belong to the selected server."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Status ended = run_watch_session(shared_client(), c.job, "w", events_.sink(), make_cancel_flag());
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().text(), c.want);
  }
  EXPECT_EQ(admin().requests_matching("POST", "/api/desktop/v1/watch-sessions"), 0u);
}

TEST_F(WatchSessionTest, SendsSettledFilesInSlicesAndClosesOnCancel) {
  TempDir folder;
  for (int i = 0; i < 20; ++i) put_file(folder / ("f" + std::to_string(i)), std::to_string(i), 0644);
  const CancelFlagPtr cancel = make_cancel_flag();
  Task<void> session("watch", [&] {
    return run_watch_session(shared_client(), WatchJob{.folder = folder.path().string()}, "w",
                             events_.sink(), cancel);
  });
  EXPECT_TRUE(wait_until([&] { return watched_files(admin()) >= 20; }, std::chrono::seconds(60),
                         "every file sent"));
  cancel->cancel();
  const Status ended = session.join();
  EXPECT_TRUE(ended) << ended.error().debug();
  EXPECT_EQ(watched_files(admin()), 20u);
  // Two upload sessions: 16 files, then 4.
  EXPECT_EQ(admin().requests_matching("POST", "/api/transfers/*/files"), 20u);
  EXPECT_GE(admin().requests_matching("POST", "/api/transfers/*/session"), 2u);
  EXPECT_EQ(admin().last_body("POST /api/transfers/" +
                              admin().get("/__dev/transfers")["transfers"][0]["transferId"].get<std::string>() +
                              "/session")["action"],
            "close");
  EXPECT_TRUE(!fs::exists(config_dir() / kWatchUploadsDir) ||
              fs::is_empty(config_dir() / kWatchUploadsDir));
  std::size_t largest_slice = 0;
  for (const ProgressEvent& event : events_.events()) {
    if (event.phase == "transferring") largest_slice = std::max<std::size_t>(largest_slice, event.file_count);
  }
  EXPECT_EQ(largest_slice, 16u);
}

TEST_F(WatchSessionTest, ALostHeartbeatEndsTheSessionWithItsText) {
  TempDir folder;
  const CancelFlagPtr cancel = make_cancel_flag();
  Task<void> session("watch", [&] {
    return run_watch_session(shared_client(), WatchJob{.folder = folder.path().string()}, "w",
                             events_.sink(), cancel);
  });
  Json transfers;
  ASSERT_TRUE(wait_until(
      [&] {
        transfers = admin().get("/__dev/transfers")["transfers"];
        return !transfers.empty();
      },
      std::chrono::seconds(60), "the watch transfer"));
  admin().post("/__dev/sessions/expire", {{"transferId", transfers[0]["transferId"]}});
  const Status ended = session.join();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().text(), "Watch session ended after connection or authorization was lost.");
  EXPECT_TRUE(cancel->is_cancelled());
}

}  // namespace
}  // namespace pelmar::core::testing
