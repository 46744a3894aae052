#include "core/live/live_engine_support.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

#include "api/download_requests.h"
#include "live/incoming_receiver.h"
#include "upload/upload_run.h"

namespace pelmar::core::testing {

namespace fs = std::filesystem;

// Far beyond any receive of these small packages, even on a loaded two-core machine.
constexpr std::chrono::seconds kRunDeadline(120);
constexpr std::chrono::milliseconds kReceiverTick(1);

void LiveEngineTest::SetUp() {
  auto started = SignedInService::start();
  ASSERT_TRUE(started.ok()) << started.error().debug();
  rig_ = std::move(started).value();
  admin_.emplace(rig_->service().port());
}

std::string LiveEngineTest::send_package(std::string_view title,
                                         const std::map<std::string, std::string>& files) {
  const fs::path root = sources_ / ("send" + std::to_string(++sent_));
  for (const auto& [name, bytes] : files) {
    fs::create_directories((root / name).parent_path());
    put_file(root / name, bytes, 0644);
  }
  UploadJob job;
  for (const auto& entry : fs::directory_iterator(root)) job.paths.push_back(entry.path().string());
  job.title = std::string(title);
  job.recipient_emails = {std::string(SignedInService::kEmail)};
  EventLog log;
  run_upload(rig_->shared_client(), job, "send", log.sink(), make_cancel_flag());
  EXPECT_EQ(log.last().phase, "done") << log.last().error.value_or("");
  // Packages are listed in the order they were sent: the newest is the last.
  std::string id;
  std::optional<std::string> cursor;
  do {
    Result<IncomingPage> page = list_incoming_page(client(), nullptr, cursor);
    EXPECT_TRUE(page) << page.error().debug();
    if (!page) return id;
    if (!page->packages.empty()) id = page->packages.back().id;
    cursor = page->next_cursor;
  } while (cursor);
  return id;
}

Status LiveEngineTest::receive(const MirrorJob& job, bool cancel_when_waiting, CancelFlagPtr cancel,
                               const NoReplaceRename& probe_rename) {
  const ProgressSink log = events_.sink();
  const ProgressSink sink = make_progress_sink([&](const ProgressEvent& event) {
    (*log)(event);
    if (cancel_when_waiting && event.phase == "waiting") cancel->cancel();
  });
  // A receiver that never ends (or never waits) fails the test here instead of holding
  // the suite until its time limit: past the deadline the run is cancelled.
  std::jthread deadline([&](std::stop_token stop) {
    std::mutex mutex;
    std::unique_lock lock(mutex);
    std::condition_variable_any never_notified;
    never_notified.wait_for(lock, stop, kRunDeadline, [] { return false; });
    if (stop.stop_requested()) return;
    ADD_FAILURE() << "the receiver was still running after " << kRunDeadline.count() << " s";
    cancel->cancel();
  });
  // Time moves while the receiver runs: every reading of the clock takes a
  // millisecond, so the checkpoint's writes take time and its pace holds changes back,
  // as it does on a real clock.
  rig_->clock().set_tick(kReceiverTick);
  const Status ended =
      run_incoming(rig_->shared_client(), job, "incoming-task", sink, cancel, probe_rename);
  rig_->clock().set_tick(Duration::zero());
  return ended;
}

fs::path LiveEngineTest::checkpoint_path() const {
  const std::vector<std::string> names = dir_entries(rig_->config_dir() / kIncomingDir);
  EXPECT_EQ(names.size(), 1u);
  return names.empty() ? fs::path() : rig_->config_dir() / kIncomingDir / names.front();
}

std::map<std::string, std::string> LiveEngineTest::tree_of(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_regular_file() || entry.is_symlink() || name.starts_with(".")) continue;
    files[fs::relative(entry.path(), dir).generic_string()] = read_file(entry.path());
  }
  return files;
}

}  // namespace pelmar::core::testing
