#include "upload/upload_driver.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

#include "api/upload_requests.h"
#include "base/task.h"
#include "progress/progress_tracker.h"
#include "progress/upload_diagnostics.h"
#include "base/retry_backoff.h"
#include "upload/upload_file_step.h"
#include "upload/upload_journal.h"
#include "upload/upload_session_store.h"

namespace pelmar::core {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kCreateAttempts = 5;
constexpr std::uint32_t kFinalizeAttempts = 5;
constexpr std::size_t kMaxFileSteps = 24;
// A file step that begins longer than this after the last confirmation confirms the
// transfer again, so its sender token stays fresh.
constexpr Duration kReconfirmAfter = 3600s;
constexpr std::chrono::milliseconds kRepublishInterval{250};

// The finalize options were refused in a way the user can correct.
bool is_options_refusal(const CoreError& error) {
  if (!error.is(CoreError::Kind::Api)) return false;
  return (error.status() == 422 && error.code() == "TRANSACTIONAL_EMAIL_DISABLED") ||
         (error.status() == 400 &&
          (error.code() == "INVALID_EXPIRY" || error.code() == "FINALIZE_OPTIONS_INVALID"));
}

// Republishes the root's phase on a 250 ms grid while the files are being sent, so the
// page keeps hearing from the task while no bytes move. Real time on purpose: the pace
// of events is the user's, and a virtual clock under test must not be moved by it.
class Republisher {
 public:
  explicit Republisher(std::shared_ptr<ProgressTracker> tracker)
      : tracker_(std::move(tracker)), thread_([this](std::stop_token stop) { run(stop); }) {}

 private:
  void run(std::stop_token stop) {
    const auto start = std::chrono::steady_clock::now();
    std::mutex mu;
    std::condition_variable_any cv;
    for (std::uint64_t tick = 0; !stop.stop_requested();) {
      tick_once();
      // Missed ticks are skipped: the next one is the first grid point still ahead.
      const auto elapsed = std::chrono::steady_clock::now() - start;
      tick = std::max<std::uint64_t>(tick + 1, elapsed / kRepublishInterval + 1);
      std::unique_lock lock(mu);
      cv.wait_until(lock, stop, start + tick * kRepublishInterval, [] { return false; });
    }
  }

  void tick_once() {
    tracker_->publish(tracker_->current_phase(), false);
    const auto& diagnostics = tracker_->diagnostics();
    if (diagnostics && diagnostics->enabled()) {
      log_upload_diagnostic(*diagnostics, UploadDiagnosticEvent::Sample, "transport",
                            tracker_->sent_bytes(), std::nullopt);
    }
  }

  std::shared_ptr<ProgressTracker> tracker_;
  std::jthread thread_;  // last: stopped and joined before the tracker goes
};

// The first failure of the file stage; later file steps read `stop` and end at once.
class FileStageFailures {
 public:
  void record(CoreError error, bool stop_files) {
    {
      std::lock_guard lock(mu_);
      if (!first_) first_ = std::move(error);
    }
    if (stop_files) stop_.store(true);
  }
  bool stopped() const { return stop_.load(); }
  std::optional<CoreError> take_first() {
    std::lock_guard lock(mu_);
    return std::move(first_);
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::optional<CoreError> first_;
};

struct FileStage {
  const std::vector<UploadEntry>& files;
  const std::filesystem::path& state_path;
  ApiClient& client;
  const std::shared_ptr<ProgressTracker>& tracker;
  const CancelFlag& cancel;
  bool finalize_transfer;

  SharedUploadState shared;
  UploadResumeState base;  // the record without files: the template of every file view
  std::mutex confirm_mu{};
  MonoTime last_confirmed{};  // under confirm_mu
  FileStageFailures failures{};

  // Confirms the transfer again when the last confirmation is over an hour old. Steps
  // that begin together wait on confirm_mu and then find the time fresh.
  bool reconfirm_if_due() {
    std::lock_guard confirm(confirm_mu);
    if (client.clock().now() - last_confirmed <= kReconfirmAfter) return true;
    return shared.with_state([&](UploadResumeState& state) {
      Result<CreateTransferResp> created = create_transfer(client, state.creation_request_id);
      if (!created) {
        failures.record(std::move(created).error(), true);
        return false;
      }
      if (created->transfer_id != state.transfer_id) {
        failures.record(CoreError::other("server changed the resumed transfer identity"), true);
        return false;
      }
      state.sender_token = created->sender_token;
      Status persisted = persist_upload_resume_state(state_path, state, client.clock());
      if (!persisted) {
        failures.record(std::move(persisted).error(), false);
        return false;
      }
      last_confirmed = client.clock().now();
      return true;
    });
  }

  void run_step(std::size_t position) {
    if (failures.stopped()) return;  // ends as cancelled: the earlier failure is the answer
    if (finalize_transfer && !reconfirm_if_due()) return;
    UploadResumeState view = shared.with_state([&](const UploadResumeState& state) {
      UploadResumeState copy = base;
      copy.sender_token = state.sender_token;
      copy.route = state.route;
      copy.files.push_back(state.files.at(position));
      return copy;
    });
    const UploadEntry& entry = files[position];
    Status done = upload_file(state_path, position, client, entry, tracker->make_child(entry.size),
                              cancel, std::move(view), shared);
    if (!done) failures.record(std::move(done).error(), true);
  }

  std::optional<CoreError> run() {
    last_confirmed = client.clock().now();
    const Republisher republisher(tracker);
    // At most 24 steps are in progress; the next begins as soon as one ends. A step
    // that threw, or a thread that could not start, ends the steps not yet begun.
    for_each_index_on_threads(
        "upload file step", files.size(), kMaxFileSteps,
        [this](std::size_t position) { run_step(position); },
        [this](CoreError failed) { failures.record(std::move(failed), true); });
    return failures.take_first();
  }
};

Result<FinalizeResp> finalize_with_retries(ApiClient& client, const UploadResumeState& state,
                                           const FinalizeBody& body) {
  for (std::uint32_t attempt = 1;; ++attempt) {
    Result<FinalizeResp> answer =
        request_finalize(client, *state.transfer_id, *state.sender_token, body.object);
    if (answer || attempt >= kFinalizeAttempts || !is_retryable(answer.error())) return answer;
    retry_backoff(client.clock(), attempt);
  }
}

}  // namespace

Result<CreateTransferResp> create_transfer(ApiClient& client,
                                           std::string_view creation_request_id) {
  for (std::uint32_t attempt = 1;; ++attempt) {
    Result<CreateTransferResp> created = request_create_transfer(client, creation_request_id);
    if (created || attempt >= kCreateAttempts || !is_retryable(created.error())) return created;
    retry_backoff(client.clock(), attempt);
  }
}

bool keeps_upload_session(bool finalize_attempted, const CoreError& error) {
  if (finalize_attempted || is_options_refusal(error) || is_retryable(error)) return true;
  return error.is(CoreError::Kind::Api) &&
         (error.status() == 401 || error.status() == 403 || error.status() == 410);
}

Result<UploadLink> drive_upload(const std::vector<UploadEntry>& files,
                                const std::filesystem::path& state_path, ApiClient& client,
                                const FinalizeBody& finalize_body,
                                const std::shared_ptr<ProgressTracker>& tracker,
                                const CancelFlag& cancel, UploadResumeState& state,
                                bool finalize_transfer) {
  if (state.files.size() != files.size()) {
    return CoreError::other("upload session does not match the selected files");
  }
  if (!state.transfer_id || (finalize_transfer && !state.finalize_attempted)) {
    CreateTransferResp created = PELMAR_TRY(create_transfer(client, state.creation_request_id));
    if (state.transfer_id && *state.transfer_id != created.transfer_id) {
      return CoreError::other("server changed the resumed transfer identity");
    }
    state.transfer_id = std::move(created.transfer_id);
    state.sender_token = std::move(created.sender_token);
    state.slug = std::move(created.slug);
    PELMAR_CHECK(persist_upload_resume_state(state_path, state, client.clock()));
  }
  // Only a damaged state file holds a transfer without its slug; the link is then all
  // the user gets.
  const std::string slug = state.slug.value_or("");

  UploadResumeState base = state;
  base.files.clear();
  FileStage stage{.files = files,
                  .state_path = state_path,
                  .client = client,
                  .tracker = tracker,
                  .cancel = cancel,
                  .finalize_transfer = finalize_transfer,
                  .shared = SharedUploadState(state),
                  .base = std::move(base)};
  std::optional<CoreError> failure = stage.run();
  stage.shared.with_state([&](UploadResumeState& shared) { state = std::move(shared); });
  if (failure) return *std::move(failure);

  if (!finalize_transfer) return UploadLink{"", slug};

  tracker->publish("finalizing", true);
  const StageGuard finalize_stage = begin_upload_stage(tracker->diagnostics(), "finalize", 0);
  const std::string digest =
      PELMAR_TRY(finalize_body_sha256(finalize_body.bytes, state.creation_request_id));
  if (state.finalize_body_sha256 != digest) {
    return CoreError::other("resume finalize intent changed after upload began");
  }
  if (!state.sender_token) return CoreError::other("resume state is missing senderToken");
  if (!state.finalize_attempted) {
    state.finalize_attempted = true;
    PELMAR_CHECK(persist_upload_resume_state(state_path, state, client.clock()));
  }
  Result<FinalizeResp> finalized = finalize_with_retries(client, state, finalize_body);
  if (finalized) return UploadLink{std::move(finalized)->url, slug};
  CoreError error = std::move(finalized).error();
  if (is_options_refusal(error)) {
    // Nothing was finalized: a later run may use other options.
    state.finalize_attempted = false;
    PELMAR_CHECK(persist_upload_resume_state(state_path, state, client.clock()));
  }
  return error;
}

}  // namespace pelmar::core
