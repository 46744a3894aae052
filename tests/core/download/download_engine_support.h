#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/api_client.h"
#include "api/download_records.h"
#include "base/json.h"
#include "base/result.h"
#include "base/cancel_flag.h"
#include "progress/progress_tracker.h"
#include "support/devservice_admin.h"
#include "support/event_log.h"
#include "support/signed_in_service.h"
#include "support/temp_dir.h"

namespace pelmar::core::testing {

// A development service holding transfers sent through the upload engine, a client
// signed in to it on a manual clock, and an empty destination folder.
class DownloadEngineTest : public ::testing::Test {
 protected:
  void SetUp() override;

  ApiClient& client() { return rig_->client(); }
  const std::shared_ptr<ApiClient>& shared_client() { return rig_->shared_client(); }
  ManualClock& clock() { return rig_->clock(); }
  const DevServiceAdmin& admin() const { return *admin_; }

  // Sends the files (name under the sources folder, bytes) as one finalized transfer and
  // opens a download of it; answers the download id. A name with "/" is sent as part of
  // the folder named by its first piece; the manifest lists the files by name.
  std::string send(const std::vector<std::pair<std::string, std::string>>& files);
  // The download's whole manifest, as the download task fetches it.
  Manifest manifest_of(std::string_view download_id);
  // A root tracker of kind "download" over the manifest's files, reporting to `log`.
  std::shared_ptr<ProgressTracker> tracker_for(const Manifest& manifest, EventLog& log);
  // Object GETs served by the storage since the last reset.
  std::uint64_t storage_gets() const { return admin().requests_matching("GET", "/storage/*"); }

  TempDir sources_;
  TempDir dest_;

 private:
  std::unique_ptr<SignedInService> rig_;
  std::unique_ptr<DevServiceAdmin> admin_;
};

}  // namespace pelmar::core::testing
