#include "core/upload/upload_engine_support.h"

#include <httplib.h>

#include <algorithm>

#include "upload/upload_run.h"
#include "upload/upload_session_store.h"

namespace pelmar::core::testing {
namespace {

bool glob_matches(std::string_view glob, std::string_view text) {
  if (glob.empty()) return text.empty();
  if (glob.front() == '*') {
    for (std::size_t skip = 0; skip <= text.size(); ++skip) {
      if (glob_matches(glob.substr(1), text.substr(skip))) return true;
    }
    return false;
  }
  return !text.empty() && glob.front() == text.front() &&
         glob_matches(glob.substr(1), text.substr(1));
}

}  // namespace

void UploadEngineTest::SetUp() {
  auto started = SignedInService::start(service_flags());
  ASSERT_TRUE(started.ok()) << started.error().debug();
  rig_ = std::move(started).value();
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
  return states.empty() ? std::filesystem::path() : states.front();
}

UploadJob UploadEngineTest::job_of(std::vector<std::filesystem::path> paths) const {
  UploadJob job;
  for (const auto& path : paths) job.paths.push_back(path.string());
  job.title = "Holiday photos";
  return job;
}

ProgressEvent UploadEngineTest::run(const UploadJob& job, CancelFlagPtr cancel) {
  EventLog log;
  run_upload(rig_->shared_client(), job, "task-1", log.sink(), cancel);
  return log.last();
}

Json UploadEngineTest::admin_get(std::string_view path) const {
  httplib::Client http("127.0.0.1", rig_->service().port());
  const auto answer = http.Get(std::string(path));
  if (!answer || answer->status != 200) {
    ADD_FAILURE() << path << ": " << (answer ? answer->body : "no answer");
    return Json::object();
  }
  return Json::parse(answer->body);
}

Json UploadEngineTest::admin_post(std::string_view path, const Json& body) const {
  httplib::Client http("127.0.0.1", rig_->service().port());
  const auto answer = http.Post(std::string(path), body.dump(), "application/json");
  if (!answer || answer->status != 200) {
    ADD_FAILURE() << path << ": " << (answer ? answer->body : "no answer");
    return Json::object();
  }
  return Json::parse(answer->body);
}

std::uint64_t UploadEngineTest::requests(std::string_view method,
                                         std::string_view path_glob) const {
  std::uint64_t total = 0;
  const std::string prefix = std::string(method) + " ";
  const Json counts = admin_get("/__dev/stats")["requests"];
  for (const auto& [request, count] : counts.items()) {
    if (request.starts_with(prefix) &&
        glob_matches(path_glob, std::string_view(request).substr(prefix.size()))) {
      total += count.get<std::uint64_t>();
    }
  }
  return total;
}

}  // namespace pelmar::core::testing
