/*
 * Implements the fixture that upload engine tests share. SetUp starts the signed-in service first,
 * because the admin client needs its port and the sessions folder lies in its configuration
 * folder. A test then writes sources, makes a job of them, runs it and looks at the session files
 * left behind.
 */
#include "core/upload/upload_engine_support.h"

#include <algorithm>

#include "upload/upload_run.h"
#include "upload/upload_session_store.h"

namespace pelmar::core::testing {

UploadEntry scanned_file(const std::filesystem::path& file) {
  Result<std::vector<UploadEntry>> scanned = collect_upload_roots({file.string()});
  // The failure doesn't stop the caller, which goes on with an empty entry.
  if (!scanned.ok() || scanned->size() != 1) {
    ADD_FAILURE() << "scanning " << file << " gave no single entry";
    return UploadEntry{};
  }
  return std::move(scanned->front());
}

void UploadEngineTest::SetUp() {
  auto started = SignedInService::start(service_flags());
  ASSERT_TRUE(started.ok()) << started.error().debug();
  rig_ = std::move(started).value();
  admin_.emplace(rig_->service().port());
  // Drops the counts of the start and sign-in, so a test sees its own requests.
  reset_stats();
}

std::filesystem::path UploadEngineTest::put_source(std::string_view relative,
                                                   std::string_view bytes) {
  const std::filesystem::path path = sources_ / relative;
  std::filesystem::create_directories(path.parent_path());
  put_file(path, bytes, 0644);
  return path;
}

std::filesystem::path UploadEngineTest::sessions_dir() const {
  return rig_->config_dir() / kUploadSessionsDir;
}

std::vector<std::string> UploadEngineTest::session_files() const {
  std::vector<std::string> names;
  // A missing folder counts as having no sessions.
  if (!std::filesystem::exists(sessions_dir())) return names;
  for (const std::string& name : dir_entries(sessions_dir())) {
    if (!name.ends_with(".lock")) names.push_back(name);
  }
  return names;
}

std::filesystem::path UploadEngineTest::state_file() const {
  std::vector<std::filesystem::path> states;
  for (const std::string& name : session_files()) {
    if (name.ends_with(".json")) states.push_back(sessions_dir() / name);
  }
  EXPECT_EQ(states.size(), 1u);
  // The check above doesn't end the function, so it still needs an answer when no state exists.
  return states.empty() ? std::filesystem::path() : states.front();
}

UploadJob UploadEngineTest::job_of(std::vector<std::filesystem::path> paths) const {
  UploadJob job;
  for (const auto& path : paths) job.paths.push_back(path.string());
  job.title = "Holiday photos";
  return job;
}

ProgressEvent UploadEngineTest::run(const UploadJob& job, CancelFlagPtr cancel) {
  // Local to this call, so its last event is read once run_upload has returned.
  EventLog log;
  run_upload(rig_->shared_client(), job, "task-1", log.sink(), cancel);
  return log.last();
}

}  // namespace pelmar::core::testing
