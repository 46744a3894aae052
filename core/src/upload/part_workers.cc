/*
 * Uploads the parts of one multipart file from several workers that share a PartWorkState. Each
 * worker draws a part number, hashes that range, and either matches it against a part already
 * stored or obtains a signed URL and PUTs it. Signing is pooled: hashed parts wait in `pending_`,
 * the holder of `signing_` gets a batch signed into `signed_`, and each worker extracts its own
 * URL from there. A worker only returns its error, so whoever runs it has to call fail() with that
 * error and worker_ended() afterwards, or wait_for_workers() does not return.
 */
#include "upload/part_workers.h"

#include <chrono>
#include <utility>

#include "base/crc32.h"
#include "upload/checksum_binding.h"
#include "base/retry_backoff.h"
#include "upload/storage_put.h"

namespace pelmar::core {
namespace {

using namespace std::chrono_literals;

// How long a signer lets the other workers queue their parts before it signs a batch.
constexpr Duration kBatchFillWait = 8ms;
// Counts the first PUT too, so a part sees at most four backoffs.
constexpr std::uint32_t kPutAttempts = 5;
constexpr Duration kPartRoundPoll = 100ms;

// In the PUT loop these statuses lead to a newly signed URL, whatever is_retryable would say of
// them.
bool is_refused_part_url(const CoreError& error) {
  return error.is(CoreError::Kind::Api) &&
         (error.status() == 401 || error.status() == 403 || error.status() == 410);
}

// Extracting rather than copying hands each stored URL out once; nullopt means it is not signed
// yet.
std::optional<SignedPartUrl> take_signed(std::mutex& mu, std::map<std::uint32_t, SignedPartUrl>& map,
                                         std::uint32_t part_number) {
  std::lock_guard lock(mu);
  auto node = map.extract(part_number);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

}  // namespace

PartSpan part_span(std::uint32_t part_number, std::uint64_t size, std::uint64_t part_size,
                   std::uint32_t part_count) {
  // Widened before multiplying, so offsets beyond 4 GiB do not wrap. `part_number` must be at
  // least 1. With size 25, part_size 10 and part_count 3, part 2 is {10, 10} and part 3 is {20,
  // 5}.
  const std::uint64_t offset = std::uint64_t{part_number - 1} * part_size;
  if (part_number >= part_count) {
    return {offset, size - std::uint64_t{part_count - 1} * part_size};
  }
  return {offset, part_size};
}

void PartWorkState::fail(CoreError error) {
  {
    // The error is stored before the stop is raised, so a worker that ends as Cancelled because of
    // this stop cannot become the round's first error.
    std::lock_guard lock(round_mu_);
    if (!first_error_) first_error_ = std::move(error);
  }
  stop_.cancel();
  round_cv_.notify_all();
}

void PartWorkState::worker_ended() {
  std::lock_guard lock(round_mu_);
  ++ended_;
  round_cv_.notify_all();
}

std::optional<CoreError> PartWorkState::wait_for_workers(std::uint32_t workers,
                                                         const CancelFlag& cancel) {
  std::unique_lock lock(round_mu_);
  // `cancel` does not signal `round_cv_`, hence the timed wait. After a cancel the loop still
  // waits for the workers to end, since they go on using this state until then.
  while (ended_ < workers) {
    if (cancel.is_cancelled()) stop_.cancel();
    round_cv_.wait_for(lock, kPartRoundPoll);
  }
  return first_error_;
}

std::vector<PartResult> PartWorkState::take_results() {
  std::lock_guard lock(results_mu_);
  return std::move(results_);
}

Status check_signed_part_url(std::uint64_t size, std::uint64_t part_size, std::uint32_t part_count,
                             const SignedPartUrl& part, std::string_view expected) {
  const std::string number = std::to_string(part.part_number);
  // Tested before part_span, which would give a number above part_count the last part's length.
  if (part.part_number < 1 || part.part_number > part_count) {
    return CoreError::other("server signed invalid part " + number + " (expected 1-" +
                            std::to_string(part_count) + ")");
  }
  const std::uint64_t length = part_span(part.part_number, size, part_size, part_count).length;
  if (part.content_length && *part.content_length != length) {
    return CoreError::other("signed URL length mismatch for part " + number + ": expected " +
                            std::to_string(length) + ", got " +
                            std::to_string(*part.content_length));
  }
  return check_crc32_binding(part.url, part.checksum_crc32, part.required_headers, expected,
                             "part " + number);
}

namespace {

// Puts a signed batch into `signed` after checking every element against the batch.
// The caller holds `signing`.
Status store_batch(std::mutex& signed_mu, std::map<std::uint32_t, SignedPartUrl>& signed_parts,
                   const std::vector<PartChecksum>& batch, SignPartsResp answer,
                   const PartUploadInputs& in) {
  // Held over both loops: a worker taking its URL in between would make the final check report
  // that part as missing.
  std::lock_guard lock(signed_mu);
  for (SignedPartUrl& url : answer.urls) {
    const PartChecksum* asked = nullptr;
    for (const PartChecksum& part : batch) {
      if (part.part_number == url.part_number) asked = &part;
    }
    if (asked == nullptr) {
      return CoreError::other("server returned unrequested part " +
                              std::to_string(url.part_number));
    }
    PELMAR_CHECK(
        check_signed_part_url(in.size, in.part_size, in.part_count, url, asked->checksum_crc32));
    const std::uint32_t number = url.part_number;
    // A number already in the map is refused, so a repeated element cannot pass unnoticed.
    if (!signed_parts.emplace(number, std::move(url)).second) {
      return CoreError::other("server returned a duplicate signed part");
    }
  }
  // A part without a URL has already left `pending_`, so its worker would wait for it in vain.
  for (const PartChecksum& part : batch) {
    if (!signed_parts.contains(part.part_number)) {
      return CoreError::other("server returned too few signed parts");
    }
  }
  return ok_status();
}

// Signs one part outside the shared queue and hands the URL straight back, leaving `signed_`
// alone. The new URL must pass the same checks as a batched one.
Result<SignedPartUrl> resign_part(const PartUploadInputs& in, const CancelFlag& stop,
                                  std::uint32_t part_number, const std::string& text) {
  const PartChecksum alone[] = {{part_number, text}};
  SignPartsResp answer = PELMAR_TRY(sign_parts(in.client, &stop, in.target, in.upload_id, alone));
  for (SignedPartUrl& url : answer.urls) {
    if (url.part_number != part_number) continue;
    PELMAR_CHECK(check_signed_part_url(in.size, in.part_size, in.part_count, url, text));
    return std::move(url);
  }
  return CoreError::other("server did not re-sign part " + std::to_string(part_number));
}

}  // namespace

// Friend of PartWorkState: the worker is the state's one user besides the round.
Status part_upload_worker(PartWorkState& work, const PartUploadInputs& in) {
  const CancelFlag& stop = work.stop_;
  const Clock& clock = in.client.clock();

  // The signed URL of part n: taken from another worker's batch, or signed by this
  // worker in a batch of its own together with whatever else is queued.
  auto signed_url_for = [&](std::uint32_t n, const std::string& text) -> Result<SignedPartUrl> {
    if (auto url = take_signed(work.signed_mu_, work.signed_, n)) return std::move(*url);
    {
      std::lock_guard lock(work.pending_mu_);
      auto [it, inserted] = work.pending_.emplace(n, text);
      if (!inserted && it->second != text) {
        return CoreError::other("part " + std::to_string(n) + " was queued with two CRC32 values");
      }
    }
    for (;;) {
      // The batch that held this part may have failed: the round is then stopping.
      if (stop.is_cancelled()) return CoreError::cancelled();
      // Blocking here is how a worker waits for another's batch, so it looks in `signed_` again
      // once it holds the lock.
      std::lock_guard signing(work.signing_);
      if (auto url = take_signed(work.signed_mu_, work.signed_, n)) return std::move(*url);
      // Slept with `signing_` held but `pending_mu_` free, so other workers can still queue their
      // parts.
      clock.sleep_for(kBatchFillWait);
      std::vector<PartChecksum> batch;
      {
        std::lock_guard lock(work.pending_mu_);
        // Lowest numbers go first, so the batch may lack this worker's own part: with batch_size 2
        // and parts 3, 4 and 7 queued, the worker of 7 signs 3 and 4, then goes round again. A
        // batch_size of 0 would never empty the queue.
        while (!work.pending_.empty() && batch.size() < in.batch_size) {
          auto first = work.pending_.extract(work.pending_.begin());
          batch.push_back({first.key(), std::move(first.mapped())});
        }
      }
      // Part n is neither queued nor signed here only if the batch that took it failed; the loop
      // then runs until that worker's failure raises the stop.
      if (batch.empty()) continue;
      SignPartsResp answer =
          PELMAR_TRY(sign_parts(in.client, &stop, in.target, in.upload_id, batch));
      PELMAR_CHECK(store_batch(work.signed_mu_, work.signed_, batch, std::move(answer), in));
      if (auto url = take_signed(work.signed_mu_, work.signed_, n)) return std::move(*url);
    }
  };

  auto add_result = [&](PartResult result) {
    std::lock_guard lock(work.results_mu_);
    work.results_.push_back(std::move(result));
  };

  for (;;) {
    if (stop.is_cancelled()) return CoreError::cancelled();
    // Each number goes to one worker. The counter runs past the end, as every worker that finishes
    // normally draws one number too many.
    const std::uint32_t n = work.next_part_.fetch_add(1);
    if (n > in.part_count) return ok_status();
    const PartSpan span = part_span(n, in.size, in.part_size, in.part_count);
    // Hashed before signing because the URL is bound to this checksum. Stored parts are hashed as
    // well, which reveals a file that changed since they were uploaded.
    const std::uint32_t crc = PELMAR_TRY(
        hash_upload_range(*in.tracker, in.source_entry, in.identity, stop, span.offset, span.length));
    const std::string text = crc32_base64(crc);

    if (auto done = in.completed.find(n); done != in.completed.end()) {
      if (done->second.checksum_crc32 != text) {
        return CoreError::other("local file no longer matches uploaded part " + std::to_string(n));
      }
      add_result({done->second.etag, text, n, crc, span.length});
      continue;
    }

    SignedPartUrl url = PELMAR_TRY(signed_url_for(n, text));
    for (std::uint32_t attempt = 1;; ++attempt) {
      if (stop.is_cancelled()) return CoreError::cancelled();
      const StoragePut put{.url = url.url,
                           .source_entry = in.source_entry,
                           .source = in.identity,
                           .required_headers = url.required_headers,
                           .offset = span.offset,
                           .length = span.length,
                           .content_type = std::nullopt,
                           .checksum = StorageChecksum{crc, text}};
      // A failed attempt takes its counted bytes back from the tracker, so a retry does not count
      // them twice.
      Result<std::string> etag = put_to_storage(in.client.http(), put, in.tracker, stop);
      if (etag) {
        add_result({std::move(etag).value(), text, n, crc, span.length});
        break;
      }
      CoreError error = std::move(etag).error();
      // Tested before re-signing, so no URL is requested that no PUT would use.
      if (attempt >= kPutAttempts) return error;
      if (is_refused_part_url(error)) {
        url = PELMAR_TRY(resign_part(in, stop, n, text));
      } else if (!is_retryable(error)) {
        return error;
      }
      retry_backoff(clock, attempt);
    }
  }
}

}  // namespace pelmar::core
