#include "live/watch_session.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "base/lock_file.h"
#include "base/task.h"
#include "core/live/live_engine_support.h"
#include "live/watch_upload_loop.h"
#include "support/thread_start_failure.h"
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
    for (const Json& file : transfer["files"])
      count += file.contains("crc32") && !file["crc32"].is_null();
  }
  return count;
}

// Whether the service holds one watch transfer, closed, and no file was sent to it.
::testing::AssertionResult one_closed_empty_watch_transfer(const DevServiceAdmin& admin) {
  const Json listed = admin.get("/__dev/transfers");
  Json watched = Json::array();
  for (const Json& transfer : listed["transfers"]) {
    if (transfer.value("watch", false)) watched.push_back(transfer);
  }
  if (watched.size() != 1) {
    return ::testing::AssertionFailure() << watched.size() << " watch transfers";
  }
  if (!watched[0]["closed"].get<bool>()) return ::testing::AssertionFailure() << "left open";
  if (admin.requests_matching("POST", "/api/transfers/*/files") != 0) {
    return ::testing::AssertionFailure() << "files were sent";
  }
  return ::testing::AssertionSuccess();
}

// Sets the modification time of `path` (a link itself, not its target) to `age` before
// `now`.
void age_entry(const fs::path& path, WallTime now, Duration age) {
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>((now - age).time_since_epoch()).count();
  const timespec time{static_cast<time_t>(nanos / 1'000'000'000),
                      static_cast<long>(nanos % 1'000'000'000)};
  const timespec times[2] = {time, time};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

// A watch session of `folder` run on a task of its own. However the test leaves it (a
// failed assertion included), the session is cancelled and every held request let go
// before its task is joined, so a failure ends the test at once instead of holding it to
// the suite's time limit.
class SessionTask {
 public:
  SessionTask(const std::shared_ptr<ApiClient>& client, const fs::path& folder,
              const ProgressSink& sink, const DevServiceAdmin& admin)
      : admin_(admin),
        task_("watch", [client, job = WatchJob{.folder = folder.string()}, sink, cancel = cancel_] {
          return run_watch_session(client, job, "w", sink, cancel);
        }) {}
  SessionTask(const SessionTask&) = delete;
  SessionTask& operator=(const SessionTask&) = delete;
  ~SessionTask() {
    cancel_->cancel();
    admin_.post("/__dev/faults/release", Json::object());
  }

  const CancelFlagPtr& cancel() const { return cancel_; }
  Status join() { return task_.join(); }

 private:
  const DevServiceAdmin& admin_;
  const CancelFlagPtr cancel_ = make_cancel_flag();
  Task<void> task_;  // last: joined first, once the destructor has let the session end
};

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
    const Status ended =
        run_watch_session(shared_client(), c.job, "w", events_.sink(), make_cancel_flag());
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().text(), c.want);
  }
  EXPECT_EQ(admin().requests_matching("POST", "/api/desktop/v1/watch-sessions"), 0u);
}

TEST_F(WatchSessionTest, SendsSettledFilesInSlicesAndClosesOnCancel) {
  TempDir folder;
  for (int i = 0; i < 20; ++i)
    put_file(folder / ("f" + std::to_string(i)), std::to_string(i), 0644);
  SessionTask session(shared_client(), folder.path(), events_.sink(), admin());
  ASSERT_TRUE(wait_until([&] { return watched_files(admin()) >= 20; }, std::chrono::seconds(60),
                         "every file sent"));
  session.cancel()->cancel();
  const Status ended = session.join();
  EXPECT_TRUE(ended) << ended.error().debug();
  EXPECT_EQ(watched_files(admin()), 20u);
  // Two upload sessions: 16 files, then 4.
  EXPECT_EQ(admin().requests_matching("POST", "/api/transfers/*/files"), 20u);
  EXPECT_GE(admin().requests_matching("POST", "/api/transfers/*/session"), 2u);
  EXPECT_EQ(admin().last_body(
                "POST /api/transfers/" +
                admin().get("/__dev/transfers")["transfers"][0]["transferId"].get<std::string>() +
                "/session")["action"],
            "close");
  EXPECT_TRUE(!fs::exists(config_dir() / kWatchUploadsDir) ||
              fs::is_empty(config_dir() / kWatchUploadsDir));
  std::size_t largest_slice = 0;
  for (const ProgressEvent& event : events_.events()) {
    if (event.phase == "transferring")
      largest_slice = std::max<std::size_t>(largest_slice, event.file_count);
  }
  EXPECT_EQ(largest_slice, 16u);
}

TEST_F(WatchSessionTest, ALostHeartbeatEndsTheSessionWithItsText) {
  TempDir folder;
  SessionTask session(shared_client(), folder.path(), events_.sink(), admin());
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
  EXPECT_EQ(ended.error().text(),
            "Watch session ended after connection or authorization was lost.");
  EXPECT_TRUE(session.cancel()->is_cancelled());
}

// Once the creation request is out, a cancel waits for its answer: the session it made
// is closed on the service instead of being left open until it lapses.
TEST_F(WatchSessionTest, ACancelDuringCreationStillClosesTheCreatedSession) {
  TempDir folder;
  admin().add_fault(
      {{"method", "POST"}, {"path", "/api/desktop/v1/watch-sessions"}, {"delayMs", 3000}});
  SessionTask session(shared_client(), folder.path(), events_.sink(), admin());
  ASSERT_TRUE(wait_until([&] { return admin().faults_fired() >= 1; }, std::chrono::seconds(60),
                         "the creation request to be held"));
  session.cancel()->cancel();
  const Status ended = session.join();
  EXPECT_TRUE(ended) << ended.error().debug();

  ASSERT_TRUE(wait_until(
      [&] { return admin().answered_matching("POST", "/api/desktop/v1/watch-sessions") == 1; },
      std::chrono::seconds(60), "the service to answer the creation"));
  EXPECT_TRUE(one_closed_empty_watch_transfer(admin()));
}

// A session that cannot run its heartbeat does not watch unwatched: it ends with the
// thread's start error and still closes what it opened.
TEST_F(WatchSessionTest, AHeartbeatThatCannotStartEndsTheSessionWithItsError) {
  TempDir folder;
  Status ended = ok_status();
  {
    const ScopedThreadStartFailure no_threads;
    ended = run_watch_session(shared_client(), WatchJob{.folder = folder.path().string()}, "w",
                              events_.sink(), make_cancel_flag());
  }
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().text().starts_with("watch heartbeat task failed to start: "))
      << ended.error().text();
  EXPECT_TRUE(one_closed_empty_watch_transfer(admin()));
}

// A session that cannot lock its slice state sends nothing: it ends with the lock's
// error and still closes what it opened.
TEST_F(WatchSessionTest, ASliceStateThatCannotBeLockedEndsTheSessionWithItsError) {
  TempDir folder;
  put_file(config_dir() / kWatchUploadsDir, "not a folder", 0600);
  SessionTask session(shared_client(), folder.path(), events_.sink(), admin());
  ASSERT_TRUE(wait_until([&] { return bool(one_closed_empty_watch_transfer(admin())); },
                         std::chrono::seconds(60), "the session to end, closed"));
  const Status ended = session.join();
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().is(CoreError::Kind::Io)) << ended.error().debug();
}

// Slice states that killed sessions left behind (state file, journal, lock file) go
// once a day has passed without a change to any of them; younger ones, those whose lock
// a session of another process holds however old they look, and every other entry, stay.
TEST_F(WatchSessionTest, StartingRemovesOnlyStaleUnlockedSliceStates) {
  TempDir folder;
  TempDir outside;
  put_file(outside / "target.json", "{}", 0600);
  const fs::path dir = config_dir() / kWatchUploadsDir;
  fs::create_directories(dir);
  const WallTime now = client().clock().wall_now();
  const auto day = std::chrono::hours(24);
  struct Entry {
    const char* name;
    Duration age;
    bool stays;
  };
  const Entry entries[] = {
      {"tr_old.json", day, false},
      {"tr_old.journal", day + std::chrono::hours(3), false},
      {"tr_old.lock", day * 2, false},
      {"tr_journal_only.journal", day + std::chrono::hours(1), false},
      {"tr_state_only.json", day + std::chrono::hours(1), false},
      {"tr_lock_only.lock", day + std::chrono::hours(1), false},
      {"tr_fresh.json", std::chrono::hours(1), true},
      // A journal still written to keeps its old state file.
      {"tr_pair.json", day + std::chrono::hours(5), true},
      {"tr_pair.journal", day - std::chrono::minutes(1), true},
      // A lock file just made keeps the old state beside it.
      {"tr_new_lock.json", day * 2, true},
      {"tr_new_lock.lock", std::chrono::minutes(1), true},
      // Another process still sending this slice holds its lock.
      {"tr_held.json", day * 2, true},
      {"tr_held.journal", day * 2, true},
      {"tr_held.lock", day * 2, true},
      {"notes.txt", day * 3, true},
      {"not.an.id.json", day * 3, true},
      {".tr_old.json.tmp", day * 3, true},
  };
  for (const Entry& e : entries) put_file(dir / e.name, "{}", 0600);
  fs::create_directory(dir / "tr_folder.json");
  fs::create_symlink(outside / "target.json", dir / "tr_link.json");
  age_entry(dir / "tr_folder.json", now, day * 3);
  age_entry(dir / "tr_link.json", now, day * 3);
  for (const Entry& e : entries) age_entry(dir / e.name, now, e.age);
  // The lock of the other process: an open file description of its own, as a process
  // has.
  const Result<LockFile> other_process =
      open_lock_file(dir / "tr_held.lock", LockFileTexts{.open_failed = "",
                                                         .protect_failed = std::nullopt,
                                                         .held_elsewhere = "held",
                                                         .lock_failed = ""});
  ASSERT_TRUE(other_process) << other_process.error().debug();

  const CancelFlagPtr cancel = make_cancel_flag();
  cancel->cancel();
  const Status ended = run_watch_session(
      shared_client(), WatchJob{.folder = folder.path().string()}, "w", events_.sink(), cancel);
  EXPECT_TRUE(ended) << ended.error().debug();

  std::set<std::string> want = {"tr_folder.json", "tr_link.json"};
  for (const Entry& e : entries) {
    if (e.stays) want.insert(e.name);
  }
  EXPECT_EQ(names_in(dir), want);
  EXPECT_TRUE(fs::exists(outside / "target.json"));
}

// A running session holds its slice state however old it looks, against the sweep of a
// session starting meanwhile; ending, it leaves nothing of it behind.
TEST_F(WatchSessionTest, StartingLeavesTheSliceStateOfARunningSessionAlone) {
  TempDir folder;
  put_file(folder / "a.txt", "alpha", 0644);
  // The first slice is held at its first file request, its state file written.
  admin().add_fault({{"method", "POST"}, {"path", "/api/transfers/*/files"}, {"delayMs", 600000}});
  SessionTask running(shared_client(), folder.path(), events_.sink(), admin());
  ASSERT_TRUE(wait_until([&] { return admin().faults_fired() >= 1; }, std::chrono::seconds(60),
                         "the slice to be held"));
  const fs::path dir = config_dir() / kWatchUploadsDir;
  const std::set<std::string> held = names_in(dir);
  ASSERT_TRUE(std::ranges::any_of(held, [](const std::string& n) { return n.ends_with(".json"); }));
  for (const std::string& name : held) {
    age_entry(dir / name, WallTime{}, Duration::zero());  // the Unix epoch
  }

  const CancelFlagPtr second_cancel = make_cancel_flag();
  second_cancel->cancel();
  EXPECT_TRUE(run_watch_session(shared_client(), WatchJob{.folder = folder.path().string()}, "w",
                                events_.sink(), second_cancel));
  EXPECT_EQ(names_in(dir), held);

  running.cancel()->cancel();
  admin().post("/__dev/faults/release", Json::object());
  const Status ended = running.join();
  EXPECT_TRUE(ended) << ended.error().debug();
  EXPECT_EQ(names_in(dir), std::set<std::string>{});
}

}  // namespace
}  // namespace pelmar::core::testing
