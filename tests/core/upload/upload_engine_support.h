#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_client.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/cancel_flag.h"
#include "progress/progress_event.h"
#include "support/devservice_admin.h"
#include "support/event_log.h"
#include "support/signed_in_service.h"
#include "support/temp_dir.h"
#include "upload/upload_job.h"
#include "upload/upload_scan.h"

namespace pelmar::core::testing {

// The one entry that scanning `file` as the only selected root gives: named by the
// file's name, its folder held open.
UploadEntry scanned_file(const std::filesystem::path& file);

// A development service with one account and a client signed in to it on a manual
// clock, a folder of files to send and a configuration folder for the sessions.
class UploadEngineTest : public ::testing::Test {
 protected:
  // Flags for the service besides the account, e.g. a smaller part size.
  virtual std::vector<std::string> service_flags() const { return {}; }

  void SetUp() override;

  ApiClient& client() { return rig_->client(); }
  const std::shared_ptr<ApiClient>& shared_client() { return rig_->shared_client(); }
  ManualClock& clock() { return rig_->clock(); }

  // A file under the source folder (parents made); answers its path.
  std::filesystem::path put_source(std::string_view relative, std::string_view bytes);
  std::filesystem::path sessions_dir() const;
  // The names in the sessions folder other than lock files.
  std::vector<std::string> session_files() const;
  // The only state file, or the test fails.
  std::filesystem::path state_file() const;

  // Runs the upload of `paths` to its terminal event.
  ProgressEvent run(const UploadJob& job, CancelFlagPtr cancel = make_cancel_flag());
  UploadJob job_of(std::vector<std::filesystem::path> paths) const;

  // The admin API.
  Json admin_get(std::string_view path) const { return admin_->get(path); }
  Json admin_post(std::string_view path, const Json& body) const {
    return admin_->post(path, body);
  }
  void add_fault(const Json& fault) const { admin_->add_fault(fault); }
  void reset_stats() const { admin_->reset(); }
  // Requests of "METHOD path-glob" since the last reset ("*" matches anything).
  std::uint64_t requests(std::string_view method, std::string_view path_glob) const {
    return admin_->requests_matching(method, path_glob);
  }
  // Of those, the ones the service's routes answered (a faulted or stalled one is not).
  std::uint64_t answered(std::string_view method, std::string_view path_glob) const {
    return admin_->answered_matching(method, path_glob);
  }
  Json transfers() const { return admin_get("/__dev/transfers")["transfers"]; }

  TempDir sources_;

 private:
  std::unique_ptr<SignedInService> rig_;
  std::optional<DevServiceAdmin> admin_;
};

}  // namespace pelmar::core::testing
