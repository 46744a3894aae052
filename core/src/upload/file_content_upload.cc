/*
 * Sends one file's bytes to storage and then completes the upload on the service. The plan's
 * layout decides between single_put and multipart_upload; both yield the whole file's CRC-32, and
 * the multipart way also the part list for complete_upload. A single PUT is retried in place, with
 * a new URL if the old one was refused, while a multipart upload runs rounds of workers over a
 * shared PartWorkState and asks the service between rounds which parts it holds. The transfer slot
 * is given up before the completion permit is awaited.
 */
#include "upload/file_content_upload.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "base/crc32.h"
#include "base/task.h"
#include "base/text.h"
#include "progress/progress_tracker.h"
#include "progress/upload_diagnostics.h"
#include "upload/checksum_binding.h"
#include "base/retry_backoff.h"
#include "upload/storage_put.h"

namespace pelmar::core {
namespace {

using namespace std::chrono_literals;

// These counts include the first try: five PUT attempts have at most four pauses between them.
constexpr std::uint32_t kSinglePutAttempts = 5;
constexpr std::uint32_t kMultipartRounds = 3;
constexpr std::uint32_t kCompleteAttempts = 3;
constexpr std::uint32_t kMaxWorkersPerFile = 24;
constexpr std::uint32_t kMaxBatchSize = 100;
// The pause before a failed completion is checked against the upload's status.
constexpr Duration kCompletionRecheckDelay = 750ms;

// A presigned URL that expired or was refused: a fresh one may succeed.
bool is_refused_url(const CoreError& error) {
  return error.is(CoreError::Kind::Api) &&
         (error.status() == 401 || error.status() == 403 || error.status() == 410);
}

// What a finished transfer hands to the completion step; for a multipart upload the CRC is put
// together from those of the parts.
struct SentContent {
  std::uint32_t crc32 = 0;
  std::vector<PartEtag> parts;  // empty for a single PUT
};

// The CRC is settled once, before the first attempt, and all attempts reuse it, so a URL fetched
// later must be bound to the same checksum as the first.
Result<std::uint32_t> single_put(ApiClient& client, const FileContent& file,
                                 const CancelFlag& cancel) {
  const std::uint64_t size = file.entry.size;
  const std::uint32_t crc =
      file.whole_file_crc
          ? *file.whole_file_crc
          : PELMAR_TRY(hash_upload_range(*file.tracker, file.entry, file.identity, cancel, 0, size));
  const std::string expected = crc32_base64(crc);

  // A SinglePut without a URL asks for a fresh one, which is how the retry below calls this. The
  // plan's own URL passes the same binding check, and a failed check ends the upload without
  // another attempt.
  auto fresh_checked_url = [&](SinglePut url) -> Result<SinglePut> {
    if (!url.upload_url) {
      url = PELMAR_TRY(
          refresh_single_put_url(client, cancel, file.target, file.plan.upload_id, size));
    }
    PELMAR_CHECK(check_crc32_binding(*url.upload_url, url.checksum_crc32, url.required_headers,
                                     expected, "single PUT"));
    return url;
  };
  SinglePut url = PELMAR_TRY(fresh_checked_url(std::get<SinglePut>(file.plan.layout)));

  for (std::uint32_t attempt = 1;; ++attempt) {
    // The pause at the end of the loop is given no cancel flag, so a cancel raised during it is
    // noticed here, before another PUT starts.
    if (cancel.is_cancelled()) return CoreError::cancelled();
    const StoragePut put{.url = *url.upload_url,
                         .source_entry = file.entry,
                         .source = file.identity,
                         .required_headers = url.required_headers,
                         .offset = 0,
                         .length = size,
                         .content_type = file.plan.content_type,
                         .checksum = StorageChecksum{crc, expected}};
    Result<std::string> etag = put_to_storage(client.http(), put, file.tracker, cancel);
    if (etag) return crc;
    CoreError error = std::move(etag).error();
    // Tested before the refresh, so that no status request is spent on a URL that would not be
    // used.
    if (attempt >= kSinglePutAttempts) return error;
    if (is_refused_url(error)) {
      url = PELMAR_TRY(fresh_checked_url(SinglePut{}));
    } else if (!is_retryable(error)) {
      return error;
    }
    retry_backoff(client.clock(), attempt);
  }
}

// One round: min(part_count, 24) workers over one shared work state. The first failure
// stops the others; nothing is read from the state before every worker has ended.
Result<SentContent> multipart_round(const PartUploadInputs& in, const CancelFlag& cancel) {
  PartWorkState work;
  const std::uint32_t workers = std::min(in.part_count, kMaxWorkersPerFile);
  std::optional<CoreError> failure;
  {
    // The inner block matters for its end: the jthread destructors join there, so `work` and `in`
    // outlive the threads that refer to them, even when a later thread could not be started.
    std::vector<std::jthread> threads;
    for (std::uint32_t i = 0; i < workers; ++i) {
      auto body = [&work, &in] {
        // An exception that left a thread's function would terminate the program, so it is turned
        // into the round's failure instead.
        try {
          Status done = part_upload_worker(work, in);
          if (!done) work.fail(std::move(done).error());
        } catch (const std::exception& e) {
          work.fail(CoreError::other(std::string("upload worker panicked: ") + e.what()));
        } catch (...) {
          work.fail(CoreError::other("upload worker panicked: unknown exception"));
        }
        // Reached after success, failure and exception alike: wait_for_workers is told the full
        // number of workers, so each has to report its end.
        work.worker_ended();
      };
      try {
        threads.emplace_back(std::move(body));
      } catch (const std::system_error& e) {
        // The body of a thread that did not start never runs, so its end is reported here in its
        // place.
        work.fail(task_start_error("upload worker", e.what()));
        work.worker_ended();
      }
    }
    failure = work.wait_for_workers(workers, cancel);
  }  // every worker joined
  if (failure) return *std::move(failure);

  std::vector<PartResult> results = work.take_results();
  // Workers finish in any order, but combining CRCs depends on the order of the bytes, so the
  // parts are put in file order first.
  std::sort(results.begin(), results.end(),
            [](const PartResult& a, const PartResult& b) { return a.part_number < b.part_number; });
  if (results.size() != in.part_count) {
    return CoreError::other("part list incomplete: " + std::to_string(results.size()) + "/" +
                            std::to_string(in.part_count));
  }
  SentContent sent;
  for (PartResult& part : results) {
    // Starts from 0, the CRC of no bytes, and appends one part at a time. For parts of 8 and 2
    // bytes the first step gives the first part's CRC, and the second joins the other's to it with
    // length 2. An empty part changes nothing in the CRC but stays in the list.
    if (part.length != 0) sent.crc32 = crc32_combine(sent.crc32, part.crc32, part.length);
    sent.parts.push_back({part.part_number, std::move(part.etag), std::move(part.checksum_crc32)});
  }
  return sent;
}

Result<SentContent> multipart_upload(ApiClient& client, const FileContent& file,
                                     const CancelFlag& cancel) {
  const Multipart layout = std::get<Multipart>(file.plan.layout);
  const std::uint64_t size = file.entry.size;
  CompletedPartMap completed =
      PELMAR_TRY(parse_completed_parts(file.plan.completed_parts, layout.part_count));
  const std::uint64_t done_at_start = file.tracker->done_bytes();
  // A batch size of 0 in the plan becomes 1, and one of 250 becomes 100.
  const std::uint32_t batch_size =
      std::clamp<std::uint32_t>(file.plan.max_part_batch_size, 1, kMaxBatchSize);

  for (std::uint32_t round = 1;; ++round) {
    // Bytes of a failed round were taken back by their PUTs; what the store holds is
    // credited anew, so nothing is counted twice.
    file.tracker->reset_done_bytes(done_at_start);
    std::uint64_t already_stored = 0;
    for (const auto& [number, part] : completed) {
      // Summed part by part because the last one may be shorter: of 25 bytes in parts of 10,
      // stored parts 1 and 3 count 10 + 5 = 15.
      already_stored += part_span(number, size, layout.part_size, layout.part_count).length;
    }
    file.tracker->credit_bytes(already_stored);

    const PartUploadInputs inputs{.client = client,
                                  .target = file.target,
                                  .upload_id = file.plan.upload_id,
                                  .size = size,
                                  .part_size = layout.part_size,
                                  .part_count = layout.part_count,
                                  .batch_size = batch_size,
                                  .completed = completed,
                                  .source_entry = file.entry,
                                  .identity = file.identity,
                                  .tracker = file.tracker};
    Result<SentContent> sent = multipart_round(inputs, cancel);
    if (sent) return sent;
    CoreError error = std::move(sent).error();
    // A refused URL earns another round even if is_retryable says no. The third failed round
    // returns at once, without a pause or a status request.
    if (round >= kMultipartRounds || (!is_retryable(error) && !is_refused_url(error))) {
      return error;
    }
    retry_backoff(client.clock(), round);
    const UploadPlan fresh =
        PELMAR_TRY(upload_status(client, &cancel, file.target, file.plan.upload_id, size));
    const auto* fresh_layout = std::get_if<Multipart>(&fresh.layout);
    // A part number stands for a byte range only under one part size and count: part 2 starts at
    // byte 10 with parts of 10, but at byte 20 with parts of 20. Mixing layouts would take stored
    // parts for the wrong bytes.
    if (fresh_layout == nullptr || fresh_layout->part_size != layout.part_size ||
        fresh_layout->part_count != layout.part_count) {
      return CoreError::other("upload plan changed while resuming");
    }
    completed = PELMAR_TRY(parse_completed_parts(fresh.completed_parts, layout.part_count));
  }
}

}  // namespace

Result<CompletedPartMap> parse_completed_parts(const std::vector<PartEtag>& parts,
                                               std::uint32_t part_count) {
  CompletedPartMap map;
  for (const PartEtag& part : parts) {
    const std::string number = std::to_string(part.part_number);
    // Part numbers start at 1, so with a count of 3 both 0 and 4 are refused. This comes before
    // the checksum test, so a part that will be left out must still be valid.
    if (part.part_number == 0 || part.part_number > part_count ||
        trim_unicode_whitespace(part.etag).empty()) {
      return CoreError::other("server returned invalid completed part " + number);
    }
    if (!part.checksum_crc32) continue;
    const std::uint32_t crc = PELMAR_TRY(decode_crc32_text(*part.checksum_crc32));
    // emplace keeps the first entry and reports the clash, so two records for one part are an
    // error and neither is silently preferred.
    if (!map.emplace(part.part_number, CompletedPart{part.etag, *part.checksum_crc32, crc}).second) {
      return CoreError::other("server returned duplicate completed part " + number);
    }
  }
  return map;
}

Result<SinglePut> refresh_single_put_url(ApiClient& client, const CancelFlag& cancel,
                                         const UploadTarget& target, std::string_view upload_id,
                                         std::uint64_t size) {
  UploadPlan plan = PELMAR_TRY(upload_status(client, &cancel, target, upload_id, size));
  // A plan that has turned multipart and a single-PUT plan without a URL both end in the error
  // below.
  if (auto* single = std::get_if<SinglePut>(&plan.layout); single && single->upload_url) {
    return std::move(*single);
  }
  return CoreError::other("no presigned single-PUT URL available");
}

Status complete_upload(ApiClient& client, const CancelFlag& cancel, const UploadTarget& target,
                       std::string_view upload_id, std::span<const PartEtag> parts,
                       std::uint32_t crc32, std::uint64_t size) {
  for (std::uint32_t attempt = 1;; ++attempt) {
    Status done = request_upload_complete(client, &cancel, target, upload_id, parts, crc32);
    if (done) return done;
    CoreError error = std::move(done).error();
    const bool retryable = is_retryable(error);
    // The completion may have gone through with its answer lost, or an earlier attempt
    // may have completed it: the upload's status tells.
    if (retryable || (error.is(CoreError::Kind::Api) && error.status() == 409)) {
      client.clock().sleep_for(kCompletionRecheckDelay);
      // A failure of the status request itself is dropped, and the completion's own error remains
      // the one to report.
      Result<UploadPlan> status = upload_status(client, &cancel, target, upload_id, size);
      if (status && status->status && is_completed_status(*status->status)) return ok_status();
    }
    // A 409 that is not retryable gets its one status check and is then returned. The last attempt
    // is checked too before it counts as failed.
    if (attempt >= kCompleteAttempts || !retryable) return error;
    retry_backoff(client.clock(), attempt);
  }
}

Result<std::uint32_t> upload_file_content(ApiClient& client, const FileContent& file,
                                          const CancelFlag& cancel,
                                          std::optional<TransferSlot>& slot) {
  SentContent sent;
  if (std::holds_alternative<Multipart>(file.plan.layout)) {
    sent = PELMAR_TRY(multipart_upload(client, file, cancel));
  } else {
    sent.crc32 = PELMAR_TRY(single_put(client, file, cancel));
  }

  // Waiting for a completion permit with the slot still held would keep another file from sending.
  slot.reset();
  auto permit = PELMAR_TRY(acquire_permit(client.limits().gates().complete_permits(), cancel));
  // Begun once the permit is held, so the wait for it lies outside the stage; the guard lives
  // until the function returns.
  StageGuard stage = begin_upload_stage(file.tracker->diagnostics(), "completion", file.entry.size);
  PELMAR_CHECK(complete_upload(client, cancel, file.target, file.plan.upload_id, sent.parts,
                               sent.crc32, file.entry.size));
  return sent.crc32;
}

}  // namespace pelmar::core
