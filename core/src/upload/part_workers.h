#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "api/api_client.h"
#include "api/upload_records.h"
#include "api/upload_requests.h"
#include "base/result.h"
#include "base/cancel_flag.h"
#include "upload/upload_source.h"

namespace pelmar::core {

class ProgressTracker;

// A part the object store already holds, as the service listed it.
struct CompletedPart {
  std::string etag;            // as received, untrimmed
  std::string checksum_crc32;  // the service's Base64 text
  std::uint32_t crc32 = 0;     // that text decoded
};

using CompletedPartMap = std::unordered_map<std::uint32_t, CompletedPart>;

// One finished part of a round.
struct PartResult {
  std::string etag;
  std::string checksum_crc32;
  std::uint32_t part_number = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t length = 0;
};

// Where part n (from 1) lies in the file: parts are part_size long, except the one
// numbered part_count (or above), which holds the rest.
struct PartSpan {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};
PartSpan part_span(std::uint32_t part_number, std::uint64_t size, std::uint64_t part_size,
                   std::uint32_t part_count);

// What every worker of one multipart file reads and never changes.
struct PartUploadInputs {
  ApiClient& client;
  const UploadTarget& target;
  std::string upload_id;
  std::uint64_t size = 0;
  std::uint64_t part_size = 0;
  std::uint32_t part_count = 0;
  std::uint32_t batch_size = 1;  // 1 to 100 parts per signing request
  const CompletedPartMap& completed;
  UploadEntry source_entry;  // as scanned
  UploadSourceIdentity identity;
  std::shared_ptr<ProgressTracker> tracker;  // the file's child tracker
};

// The work of one round of one multipart file, shared by its workers. Part numbers are
// handed out by one atomic counter; hashed parts queue in `pending` until the one
// worker holding `signing` has a batch signed for everybody into `signed`. Lock order:
// `signing` before `signed`; `signed` and `pending` are never held together, and none
// of them across a hash or a PUT.
class PartWorkState {
 public:
  PartWorkState() = default;
  PartWorkState(const PartWorkState&) = delete;
  PartWorkState& operator=(const PartWorkState&) = delete;

  // The round's stop request: set by the first failing worker, or by the file's task
  // being cancelled. Workers test it and storage requests honour it.
  CancelFlag& stop() { return stop_; }

  // Records a worker's failure (the first one is the round's error) and stops the round.
  void fail(CoreError error);
  // Counts a worker as ended; wakes whoever waits for the round.
  void worker_ended();
  // Waits until `workers` have ended, re-testing `cancel` every 100 ms and passing a
  // cancel on to the workers. Answers the round's first failure, if any.
  std::optional<CoreError> wait_for_workers(std::uint32_t workers, const CancelFlag& cancel);

  // The results, once every worker has ended.
  std::vector<PartResult> take_results();

 private:
  friend Status part_upload_worker(PartWorkState& work, const PartUploadInputs& in);

  std::atomic<std::uint32_t> next_part_{1};
  std::mutex signing_;
  std::mutex signed_mu_;
  std::map<std::uint32_t, SignedPartUrl> signed_;  // signed, not yet taken
  std::mutex pending_mu_;
  std::map<std::uint32_t, std::string> pending_;  // hashed, waiting to be signed
  std::mutex results_mu_;
  std::vector<PartResult> results_;  // finishing order

  CancelFlag stop_;
  std::mutex round_mu_;
  std::condition_variable round_cv_;
  std::uint32_t ended_ = 0;              // under round_mu_
  std::optional<CoreError> first_error_;  // under round_mu_
};

// Takes parts until none are left: a part the store already holds is only re-hashed
// and compared with the service's checksum; every other part is hashed, signed in a
// batch and PUT with up to five attempts (a refused URL is signed again alone). Returns
// the first error met. Tests work.stop() before each part and each PUT attempt.
Status part_upload_worker(PartWorkState& work, const PartUploadInputs& in);

// Checks one signed part against the plan: its number in 1..part_count, its signed
// length (when given) equal to the part's, and its URL bound to `expected`.
Status check_signed_part_url(std::uint64_t size, std::uint64_t part_size, std::uint32_t part_count,
                             const SignedPartUrl& part, std::string_view expected);

}  // namespace pelmar::core
