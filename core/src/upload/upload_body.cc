#include "upload/upload_body.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "progress/progress_tracker.h"
#include "progress/upload_diagnostics.h"
#include "settings/transfer_limits.h"

namespace pelmar::core {

void UploadBodyCounters::add_to_checksum(std::string_view piece) {
  std::lock_guard lock(checksum_mu_);
  checksum_.update(piece);
}

std::uint32_t UploadBodyCounters::finish_checksum() {
  std::lock_guard lock(checksum_mu_);
  return std::exchange(checksum_, Crc32{}).value();
}

UploadBody::UploadBody(UniqueFd source, std::uint64_t length, const CancelFlag& cancel,
                       std::shared_ptr<ProgressTracker> tracker,
                       std::shared_ptr<UploadBodyCounters> counters)
    : source_(std::move(source)),
      length_(length),
      remaining_(length),
      cancel_(cancel),
      tracker_(std::move(tracker)),
      counters_(std::move(counters)) {}

Result<std::size_t> UploadBody::fill(std::span<char> into) {
  if (cancel_.is_cancelled()) return CoreError::cancelled();
  if (remaining_ == 0) return 0;
  // Under a bandwidth limit the piece is this stream's turn of it, so the storage hears
  // from every stream about ten times a second; read only once the turn has come.
  const auto size = static_cast<std::size_t>(PELMAR_TRY(
      take_bandwidth(*tracker_->limits()->upload(),
                     std::min<std::uint64_t>({remaining_, kMaxPiece, into.size()}), cancel_,
                     &counters_->activity)));

  const std::shared_ptr<UploadDiagnostics>& diagnostics = tracker_->diagnostics();
  const bool timed = diagnostics->enabled();
  const MonoTime read_start = timed ? diagnostics->clock()->now() : MonoTime();
  ssize_t got = 0;
  do {
    got = ::read(source_.get(), into.data(), size);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    return CoreError::network("error reading the upload source: " + os_error_text(errno));
  }
  const auto bytes = static_cast<std::size_t>(got);
  if (timed) diagnostics->add_source_read(diagnostics->clock()->now() - read_start, bytes);
  // A source that ends early ends the body; the HTTP layer then aborts the request as a
  // short read rather than leaving the storage waiting for the missing bytes.
  if (bytes == 0) return 0;

  counters_->add_to_checksum(std::string_view(into.data(), bytes));
  counters_->sent_bytes.fetch_add(bytes, std::memory_order_relaxed);
  counters_->activity.fetch_add(1, std::memory_order_relaxed);
  tracker_->add_sent_bytes(bytes);
  remaining_ -= bytes;
  return bytes;
}

StreamBody upload_stream_body(std::shared_ptr<UploadBody> body) {
  const std::uint64_t length = body->length();
  return StreamBody{.length = length, .source = [body = std::move(body)](std::span<char> into) {
                      return body->fill(into);
                    }};
}

}  // namespace pelmar::core
