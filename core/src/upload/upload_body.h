#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>

#include "base/crc32.h"
#include "base/http_request.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "base/cancel_flag.h"

namespace pelmar::core {

class ProgressTracker;

// The counters of one storage PUT, shared by its body and the caller, which reads them
// once the storage has answered to prove what was sent.
struct UploadBodyCounters {
  // Bytes handed to the HTTP client.
  std::atomic<std::uint64_t> sent_bytes{0};
  // Raised for every piece handed over and every 10 ms spent waiting for bandwidth:
  // the response watchdog's measure of progress.
  std::atomic<std::uint64_t> activity{0};

  // Adds a piece to the running CRC-32.
  void add_to_checksum(std::string_view piece);
  // The CRC-32 of every byte handed over, starting again from nothing.
  std::uint32_t finish_checksum();

 private:
  std::mutex checksum_mu_;
  Crc32 checksum_;  // under checksum_mu_
};

// The streaming body of one storage PUT: `length` bytes of an open upload source from
// its current position, read one piece at a time only when the HTTP client can send
// more, straight into the client's send buffer. Pieces are at most 4 MiB and at most
// that buffer; under an upload bandwidth limit, each piece is the turn the tracker's
// upload bandwidth gives this stream (take_bandwidth), waited for before the read. Each
// piece goes into the counters and the tracker's byte count. Diagnostics that are on get
// the time and bytes of every source read.
class UploadBody {
 public:
  static constexpr std::size_t kMaxPiece = 4u << 20;

  UploadBody(UniqueFd source, std::uint64_t length, const CancelFlag& cancel,
             std::shared_ptr<ProgressTracker> tracker,
             std::shared_ptr<UploadBodyCounters> counters);
  UploadBody(const UploadBody&) = delete;
  UploadBody& operator=(const UploadBody&) = delete;

  // The HTTP client's side: reads the next piece into the front of `into` (not empty)
  // and answers its size. 0 marks the end: `length` bytes were given, or the source
  // ended early, which before `length` bytes is a short read that aborts the request at
  // once. A set flag or a Cancelled bandwidth wait fails with Cancelled; a read failure
  // with Network, so the request fails as a transport would.
  Result<std::size_t> fill(std::span<char> into);

  std::uint64_t length() const { return length_; }

 private:
  UniqueFd source_;
  const std::uint64_t length_;
  std::uint64_t remaining_;
  const CancelFlag& cancel_;
  std::shared_ptr<ProgressTracker> tracker_;
  std::shared_ptr<UploadBodyCounters> counters_;
};

// The request body over `body`: exactly its length in bytes, the request's
// Content-Length.
StreamBody upload_stream_body(std::shared_ptr<UploadBody> body);

}  // namespace pelmar::core
