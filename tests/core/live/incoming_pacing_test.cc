// The receiver writes its checkpoint paced: what a kill leaves behind at any moment must
// still resume without a second download or a folder that holds the wrong package's
// files, and a cancel among many packages ends with everything written.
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

// Three packages of two files each, received in order. The receiver is stopped at a
// held request, and the checkpoint and the destination (hidden working files and all)
// are taken as a kill at that moment would leave them; a receiver started on them must
// resume what was recorded, make a download only for what was not, fetch only what is
// missing, and end with every package's files once, in the folder its receipt names.
TEST_F(IncomingPacingTest, WhatAKillLeavesBetweenPackagesResumesWithoutRepeats) {
  const std::vector<std::string> titles = {"One", "Two", "Three"};
  std::map<std::string, std::map<std::string, std::string>> files;  // by package id
  for (const std::string& title : titles) {
    const std::map<std::string, std::string> package = {{title + "_a.txt", title + " a"},
                                                        {title + "_b.txt", title + " b"}};
    files[send_package(title, package)] = package;
  }
  struct Case {
    const char* name;
    bool vanished_folder;  // the second package's folder is deleted after a whole run
    const char* method;
    const char* path;
    int skip;
    std::uint64_t creates_after;  // downloads made by the receiver started afterwards
    std::uint64_t fetches_after;  // and objects it fetches
  };
  const Case cases[] = {
      // The first package is received, the second one has its folder; its download is
      // being made.
      {"a download being made", false, "POST", kCreatePath, 1, 2, 4},
      // The second package's download is made (and must be on disk), nothing of it
      // fetched.
      {"a download made", false, "GET", kManifestPath, 1, 1, 4},
      // The second package's folder was gone: the checkpoint must stop naming it before
      // a folder of that name is made again, or its files would count as received there.
      {"a vanished folder made again", true, "POST", kCreatePath, 0, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    remove_entries(config_dir() / kIncomingDir);
    remove_entries(dest_.path());
    admin().reset();
    if (c.vanished_folder) {
      ASSERT_FALSE(receive(all_packages(), /*cancel_when_waiting=*/true));
      fs::remove_all(dest_ / "Two");
    }

    // The checkpoint (if any yet) and the destination, as a kill leaves them.
    TempDir left;
    std::optional<std::pair<std::string, std::string>> checkpoint;  // name, bytes
    {
      admin().add_fault(
          {{"method", c.method}, {"path", c.path}, {"skip", c.skip}, {"delayMs", 600000}});
      std::jthread receiver([&] { static_cast<void>(receive(all_packages(), true)); });
      // On every way out the held request goes on before the receiver is joined.
      struct ReleaseOnExit {
        const DevServiceAdmin& admin;
        ~ReleaseOnExit() { admin.post("/__dev/faults/release", Json::object()); }
      } const release_on_exit{admin()};
      ASSERT_TRUE(wait_until([&] { return admin().requests_matching(c.method, c.path) > c.skip; },
                             120s, "the held request"));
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
    std::map<std::string, std::string> everything;
    for (const auto& [id, package] : files) {
      SCOPED_TRACE(id);
      EXPECT_EQ(tree_of(dest_ / state.packages.at(id).folder), package);
      everything.insert(package.begin(), package.end());
    }
    // Nothing anywhere else (a folder made just before the kill may stay empty).
    EXPECT_EQ(tree_of(dest_.path()).size(), everything.size());
  }
}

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
