#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_client.h"
#include "base/cancel_flag.h"
#include "base/json.h"
#include "download/publish_probe.h"
#include "live/live_jobs.h"
#include "support/devservice_admin.h"
#include "support/event_log.h"
#include "support/signed_in_service.h"
#include "support/temp_dir.h"

namespace pelmar::core::testing {

// A development service with one signed-in account that sends packages to itself (as
// their recipient), a destination folder to mirror them into, and the receiver run on
// the calling thread.
class LiveEngineTest : public ::testing::Test {
 protected:
  void SetUp() override;

  ApiClient& client() { return rig_->client(); }
  const std::shared_ptr<ApiClient>& shared_client() { return rig_->shared_client(); }
  const std::filesystem::path& config_dir() const { return rig_->config_dir(); }
  const DevServiceAdmin& admin() const { return *admin_; }

  // Sends `files` (relative name -> bytes) titled `title` to the account itself and
  // answers the package id; the test fails when the send does not end with "done".
  std::string send_package(std::string_view title, const std::map<std::string, std::string>& files);

  // Runs the receiver with `job`, `cancel` and `probe_rename`, on a clock that moves a
  // millisecond at every reading meanwhile; with `cancel_when_waiting` the run is
  // cancelled at its first "waiting" event (the all-packages mode has no other end).
  Status receive(const MirrorJob& job, bool cancel_when_waiting = false,
                 CancelFlagPtr cancel = make_cancel_flag(),
                 const NoReplaceRename& probe_rename = rename_in_folder);
  MirrorJob all_packages() const { return MirrorJob{dest_.path().string(), std::nullopt}; }
  MirrorJob one_package(std::string id) const { return MirrorJob{dest_.path().string(), id}; }

  // The only checkpoint file, or an empty path after a test failure.
  std::filesystem::path checkpoint_path() const;

  // Every regular file below `dir` by "/"-joined relative path, hidden working files left
  // out.
  static std::map<std::string, std::string> tree_of(const std::filesystem::path& dir);

  TempDir dest_;
  EventLog events_;

 private:
  TempDir sources_;
  int sent_ = 0;
  std::unique_ptr<SignedInService> rig_;
  std::optional<DevServiceAdmin> admin_;
};

}  // namespace pelmar::core::testing
