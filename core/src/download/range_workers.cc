#include "download/range_workers.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "base/task.h"

namespace pelmar::core {
namespace {

using namespace std::chrono_literals;

// How often the file's transfer passes a cancel of its task on to the workers. Their own
// waits test the round's flag every 100 ms, so a cancel reaches a worker stalled on a
// storage answer within about 150 ms.
constexpr Duration kRangeRoundPoll = 50ms;
constexpr std::string_view kWorkerLabel = "download worker";

// The end of one round of workers: the first failure, and how many have ended.
class RangeRound {
 public:
  explicit RangeRound(CancelFlag& stop) : stop_(stop) {}

  void ended(Status status) {
    std::lock_guard lock(mu_);
    if (!status) {
      if (!first_error_) first_error_ = std::move(status).error();
      stop_.cancel();
    }
    ++ended_;
    cv_.notify_all();
  }

  // Waits until `workers` have ended, passing a cancel of `task` on to them.
  std::optional<CoreError> wait(std::size_t workers, const CancelFlag& task) {
    std::unique_lock lock(mu_);
    while (ended_ < workers) {
      if (task.is_cancelled()) stop_.cancel();
      cv_.wait_for(lock, kRangeRoundPoll);
    }
    return first_error_;
  }

 private:
  CancelFlag& stop_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t ended_ = 0;                 // under mu_
  std::optional<CoreError> first_error_;  // under mu_
};

}  // namespace

Status record_completed_chunk(SharedResumeState& resume, const DownloadResumeChunk& chunk) {
  std::lock_guard lock(resume.mu);
  std::vector<DownloadResumeChunk>& completed = resume.state.completed;
  const auto same = std::find_if(completed.begin(), completed.end(),
                                 [&](const DownloadResumeChunk& c) { return c.index == chunk.index; });
  if (same != completed.end()) {
    *same = chunk;
  } else {
    completed.push_back(chunk);
    std::stable_sort(completed.begin(), completed.end(),
                     [](const DownloadResumeChunk& a, const DownloadResumeChunk& b) {
                       return a.index < b.index;
                     });
  }
  return persist_download_resume_state(resume.folder, resume.name, resume.state);
}

Status range_download_worker(const RangeContext& context, RangeWork& work,
                             SharedResumeState& resume) {
  for (;;) {
    if (context.cancel.is_cancelled()) return CoreError::cancelled();
    const std::size_t position = work.cursor.fetch_add(1);
    if (position >= work.pending.size()) return ok_status();
    const std::uint64_t index = work.pending[position];
    const RangeResult result = PELMAR_TRY(
        get_download_range(context, current_download_url(context.holder, context.file_index), index));
    if (result.whole_file) {
      return CoreError::other("server ignored a mid-transfer Range request");
    }
    const DownloadResumeChunk chunk{index, result.crc32, result.len};
    PELMAR_CHECK(record_completed_chunk(resume, chunk));
    std::lock_guard lock(work.results_mu);
    work.results.push_back(chunk);
  }
}

Result<std::vector<DownloadResumeChunk>> run_range_workers(const RangeContext& context,
                                                           std::vector<std::uint64_t> pending,
                                                           SharedResumeState& resume) {
  if (pending.empty()) return std::vector<DownloadResumeChunk>{};
  RangeWork work;
  work.pending = std::move(pending);
  // The workers stop on this flag: set by the first failure, or by the task's cancel.
  CancelFlag stop;
  const RangeContext worker_context{.client = context.client,
                                    .download_id = context.download_id,
                                    .holder = context.holder,
                                    .gate = context.gate,
                                    .file_index = context.file_index,
                                    .file_size = context.file_size,
                                    .chunk_size = context.chunk_size,
                                    .chunk_count = context.chunk_count,
                                    .partial_fd = context.partial_fd,
                                    .partial_write_mu = context.partial_write_mu,
                                    .tracker = context.tracker,
                                    .cancel = stop};
  RangeRound round(stop);
  const std::size_t workers = std::min(work.pending.size(), kMaxRangeWorkers);
  std::optional<CoreError> failure;
  {
    std::vector<std::jthread> threads;
    threads.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) {
      auto body = [&] {
        round.ended(run_guarded(kWorkerLabel, [&] {
          return range_download_worker(worker_context, work, resume);
        }));
      };
      try {
        threads.emplace_back(std::move(body));
      } catch (const std::system_error& e) {
        round.ended(task_start_error(kWorkerLabel, e.what()));
      }
    }
    failure = round.wait(workers, context.cancel);
  }  // every worker joined: none writes into the partial any more
  if (failure) return *std::move(failure);
  return std::move(work.results);
}

}  // namespace pelmar::core
