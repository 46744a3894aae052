// The receiver writes its checkpoint paced (its clock moves while it runs): what a kill
// leaves behind at any moment must still resume without a second download, a folder
// that holds the wrong package's files or an empty folder left over, and a pass that
// ends early writes everything that waited.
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

#include "api/session.h"
#include "core/live/live_engine_support.h"
#include "live/incoming_pass.h"
#include "live/incoming_receiver.h"
#include "live/incoming_session.h"
#include "live/mirror_state.h"
#include "support/pinned_folder.h"
#include "support/wait_until.h"

namespace pelmar::core::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using IncomingPacingTest = LiveEngineTest;

constexpr const char* kPackagePath = "/api/desktop/v1/transfers/*/live";
constexpr const char* kCreatePath = "/api/desktop/v1/transfers/*/live";
constexpr const char* kManifestPath = "/api/desktop/v1/downloads/*/manifest";

void remove_entries(const fs::path& dir) {
  if (!fs::exists(dir)) return;
  for (const auto& entry : fs::directory_iterator(dir)) fs::remove_all(entry.path());
}

void copy_entries(const fs::path& from, const fs::path& to) {
  for (const auto& entry : fs::directory_iterator(from)) {
    fs::copy(entry.path(), to / entry.path().filename(),
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }
}

std::string live_path(const std::string& package_id) {
  return "/api/desktop/v1/transfers/" + package_id + "/live";
}

// On every way out of a test a held request goes on, before the receiver is joined.
struct ReleaseOnExit {
  const DevServiceAdmin& admin;
  ~ReleaseOnExit() { admin.post("/__dev/faults/release", Json::object()); }
};

// Three packages of two files each, received in order. The receiver is stopped at a
// held request, and the checkpoint and the destination (hidden working files and all)
// are taken as a kill at that moment would leave them; a receiver started on them must
// resume what was recorded, make a download only for what was not, fetch only what is
// missing, and end with every package's files once, in the folder its receipt names,
// and no other folder.
TEST_F(IncomingPacingTest, WhatAKillLeavesBetweenPackagesResumesWithoutRepeats) {
  const std::vector<std::string> titles = {"One", "Two", "Three"};
  std::vector<std::string> ids;
  std::map<std::string, std::map<std::string, std::string>> files;  // by package id
  for (const std::string& title : titles) {
    const std::map<std::string, std::string> package = {{title + "_a.txt", title + " a"},
                                                        {title + "_b.txt", title + " b"}};
    ids.push_back(send_package(title, package));
    files[ids.back()] = package;
  }
  enum class Before {
    kNothing,
    // A whole run with every package open, then the second package's folder deleted.
    kVanishedFolder,
    // A whole run with every package open and the third one's second file not there yet.
    kThirdGrows,
  };
  struct Case {
    const char* name;
    Before before;
    const char* method;
    const char* path;
    int skip;
    std::uint64_t creates_after;  // downloads made by the receiver started afterwards
    std::uint64_t fetches_after;  // and objects it fetches
  };
  const Case cases[] = {
      // The first package is received, the second one's download is being made.
      {"a download being made", Before::kNothing, "POST", kCreatePath, 1, 2, 4},
      // The second package's download is made (and must be on disk), nothing of it
      // fetched.
      {"a download made", Before::kNothing, "GET", kManifestPath, 1, 1, 4},
      // The second package's folder was gone: its new download is being made. The
      // checkpoint must stop naming the old folder's files before a folder of that name
      // is made again, and no folder may stay behind empty.
      {"a vanished folder's download being made", Before::kVanishedFolder, "POST", kCreatePath, 0,
       1, 2},
      // A download for the third package's new file is made, just after the checkpoint
      // was written for the first one's closing: it must be on disk all the same.
      {"a known folder's new download made", Before::kThirdGrows, "GET", kManifestPath, 0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    remove_entries(config_dir() / kIncomingDir);
    remove_entries(dest_.path());
    admin().reset();
    if (c.before == Before::kThirdGrows) {
      admin().add_fault({{"method", "GET"},
                         {"path", live_path(ids[2])},
                         {"times", -1},
                         {"dropFields", {"files.1"}},
                         {"setFields", {{"closed", false}}}});
    }
    if (c.before != Before::kNothing) {
      admin().add_fault({{"method", "GET"},
                         {"path", kPackagePath},
                         {"times", -1},
                         {"setFields", {{"closed", false}}}});
      ASSERT_FALSE(receive(all_packages(), /*cancel_when_waiting=*/true));
    }
    if (c.before == Before::kVanishedFolder) fs::remove_all(dest_ / "Two");
    // The counts start with the run that is stopped.
    admin().reset();

    // The checkpoint (if any yet) and the destination, as a kill leaves them.
    TempDir left;
    std::optional<std::pair<std::string, std::string>> checkpoint;  // name, bytes
    {
      const std::uint64_t fired = admin().faults_fired();
      admin().add_fault(
          {{"method", c.method}, {"path", c.path}, {"skip", c.skip}, {"delayMs", 600000}});
      std::jthread receiver([&] { static_cast<void>(receive(all_packages(), true)); });
      const ReleaseOnExit release_on_exit{admin()};
      ASSERT_TRUE(
          wait_until([&] { return admin().faults_fired() > fired; }, 120s, "the held request"));
      for (const std::string& name : dir_entries(config_dir() / kIncomingDir)) {
        checkpoint.emplace(name, read_file(config_dir() / kIncomingDir / name));
      }
      copy_entries(dest_.path(), left.path());
    }

    remove_entries(config_dir() / kIncomingDir);
    if (checkpoint) {
      put_file(config_dir() / kIncomingDir / checkpoint->first, checkpoint->second, 0600);
    }
    remove_entries(dest_.path());
    copy_entries(left.path(), dest_.path());
    admin().reset();
    ASSERT_FALSE(receive(all_packages(), true));
    EXPECT_EQ(admin().requests_matching("POST", kCreatePath), c.creates_after);
    EXPECT_EQ(admin().requests_matching("GET", "/storage/*"), c.fetches_after);

    const MirrorState state = *parse_mirror_state(read_file(checkpoint_path()));
    std::set<std::string> folders;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      SCOPED_TRACE(titles[i]);
      const std::string& folder = state.packages.at(ids[i]).folder;
      EXPECT_EQ(folder, titles[i]);
      EXPECT_EQ(tree_of(dest_ / folder), files.at(ids[i]));
      folders.insert(folder);
    }
    // No other folder: none made before a kill stays behind empty.
    std::set<std::string> made;
    for (const auto& entry : fs::directory_iterator(dest_.path())) {
      if (entry.is_directory()) made.insert(entry.path().filename().string());
    }
    EXPECT_EQ(made, folders);
  }
}

// A pass that fails or is cancelled writes what waited for the pace before the session
// ends: here the first package recorded closed just after the write that made its
// folder, the second package's request failing or held until the cancel.
TEST_F(IncomingPacingTest, APassEndedEarlyWritesWhatWaited) {
  struct Case {
    const char* name;
    Json fault;
    bool cancel;
  };
  const Case cases[] = {
      {"a failed pass", {{"status", 408}}, false},
      {"a cancelled pass", {{"delayMs", 600000}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    remove_entries(config_dir() / kIncomingDir);
    remove_entries(dest_.path());
    admin().reset();
    admin().post("/__dev/incoming/seed", {{"email", SignedInService::kEmail}, {"count", 2}});
    Json fault = c.fault;
    fault["method"] = "GET";
    fault["path"] = kPackagePath;
    fault["skip"] = 1;
    admin().add_fault(fault);
    const CancelFlagPtr cancel = make_cancel_flag();
    std::optional<Status> ended;
    {
      std::jthread receiver([&] { ended = receive(all_packages(), false, cancel); });
      const ReleaseOnExit release_on_exit{admin()};
      if (c.cancel) {
        ASSERT_TRUE(
            wait_until([&] { return admin().faults_fired() > 0; }, 120s, "the held request"));
        cancel->cancel();
      }
      // Ended before the held request could go on.
      receiver.join();
    }
    ASSERT_TRUE(ended);
    ASSERT_FALSE(*ended);
    EXPECT_EQ(ended->error().is(CoreError::Kind::Cancelled), c.cancel) << ended->error().debug();

    const MirrorState state = *parse_mirror_state(read_file(checkpoint_path()));
    ASSERT_EQ(state.packages.size(), 1u);
    const PackageReceipt& receipt = state.packages.begin()->second;
    EXPECT_TRUE(receipt.closed);
    EXPECT_TRUE(fs::is_directory(dest_ / receipt.folder));
    EXPECT_EQ(dir_entries(dest_.path()).size(), 2u);  // the folder and the lock file
  }
}

TEST_F(IncomingPacingTest, ACancelAmongManyPackagesEndsWithEveryFolderRecorded) {
  admin().post("/__dev/incoming/seed", {{"email", SignedInService::kEmail}, {"count", 3000}});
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
  // The changes that waited for the pace were written before the end, and the folders
  // still only reserved were dropped rather than made: every folder the receiver made is
  // in the checkpoint and no receipt names anything else; each is recorded closed but
  // for the package the cancel came upon.
  const MirrorState state = *parse_mirror_state(read_file(checkpoint_path()));
  std::set<std::string> recorded;
  std::size_t open = 0;
  for (const auto& [id, receipt] : state.packages) {
    recorded.insert(receipt.folder);
    open += receipt.closed ? 0 : 1;
  }
  EXPECT_LE(open, 1u);
  std::set<std::string> made;
  for (const auto& entry : fs::directory_iterator(dest_.path())) {
    if (entry.is_directory()) made.insert(entry.path().filename().string());
  }
  EXPECT_FALSE(made.empty());
  EXPECT_EQ(recorded, made);
}

// Packages with nothing to fetch are recorded closed as they are visited, while their
// folders wait for the write that names them. A receipt recorded closed is never visited
// again, so no write may record one closed before its folder is made: a kill right after
// that write would leave the package without a folder for good.
TEST_F(IncomingPacingTest, NoWriteRecordsAReceiptClosedBeforeItsFolderIsMade) {
  constexpr std::size_t kPackages = 20;
  admin().post("/__dev/incoming/seed", {{"email", SignedInService::kEmail}, {"count", kPackages}});
  ManualClock clock;
  std::optional<MirrorState> written;
  const auto write = [&](const MirrorState& state) -> Status {
    clock.advance(10ms);  // so the changes after a write wait for the pace
    for (const auto& [id, receipt] : state.packages) {
      if (receipt.closed) {
        EXPECT_TRUE(fs::is_directory(dest_ / receipt.folder)) << receipt.folder << " closed first";
      }
    }
    written = state;
    return ok_status();
  };
  const CancelFlagPtr cancel = make_cancel_flag();
  MirrorState fresh{.origin = server_url(client()),
                    .user_id = *current_user(client())->id,
                    .destination = fs::canonical(dest_.path()).string(),
                    .packages = {}};
  CheckpointWriter checkpoint("unused", clock, pin_folder(dest_.path()), fresh, cancel, write);
  IncomingSession session{.client = shared_client(),
                          .job = all_packages(),
                          .task_id = "incoming-task",
                          .sink = events_.sink(),
                          .cancel = cancel,
                          .origin = fresh.origin,
                          .user_id = fresh.user_id,
                          .destination = fs::canonical(dest_.path()),
                          .destination_dir = pin_folder(dest_.path()),
                          .state = std::move(fresh),
                          .checkpoint = std::move(checkpoint)};
  ASSERT_TRUE(mirror_incoming_pass(session));
  ASSERT_TRUE(session.checkpoint.flush(session.state));

  ASSERT_TRUE(written);
  ASSERT_EQ(written->packages.size(), kPackages);
  for (const auto& [id, receipt] : written->packages) {
    EXPECT_TRUE(receipt.closed) << id;
    EXPECT_TRUE(fs::is_directory(dest_ / receipt.folder)) << receipt.folder;
  }
}

}  // namespace
}  // namespace pelmar::core::testing
