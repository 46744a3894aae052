#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "api/api_client.h"
#include "base/result.h"
#include "download/manifest_holder.h"
#include "base/cancel_flag.h"

namespace pelmar::core {

class ProgressTracker;

// What every chunk fetch of one file needs; shared read-only by the file's transfer and
// all its workers, and outlived by everything it refers to.
struct RangeContext {
  ApiClient& client;             // its HTTP client sends the GETs; renewals go through it
  std::string_view download_id;  // for manifest renewal
  ManifestHolder& holder;        // source of the file's current URL
  RenewalGate& gate;
  std::size_t file_index = 0;  // the file's position in the manifest
  std::uint64_t file_size = 0;
  std::uint64_t chunk_size = 0;
  std::uint64_t chunk_count = 0;
  int partial_fd = -1;  // the claimed partial, open for writing, sized to file_size
  // Held across each write into the partial. The kernel serialises buffered writes to
  // one file anyway, and there its waiters spin; here they sleep.
  std::mutex& partial_write_mu;
  // Counts the bytes; its limits' download direction throttles them.
  ProgressTracker& tracker;
  const CancelFlag& cancel;
};

// The outcome of one successful chunk fetch. `whole_file`: storage answered the request
// for chunk 0 of a file of several chunks with the whole file, which is now written from
// offset 0 (and `len` is the file's size).
struct RangeResult {
  bool whole_file = false;
  std::uint32_t crc32 = 0;  // of the bytes written
  std::uint64_t len = 0;    // bytes written
};

// Where chunk `index` lies: bytes first..last, both included.
struct ChunkSpan {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
};

// Other "download range offset overflow" when index × chunk_size does not fit 64 bits,
// Other "download range is empty" when the chunk has no bytes.
Result<ChunkSpan> download_chunk_span(std::uint64_t index, std::uint64_t chunk_size,
                                      std::uint64_t file_size);

// Whether a 206 answer's Content-Range names exactly bytes first-last of a file of
// `file_size` bytes: "bytes first-last/size" (unit in any case, white space around and
// between the two words, one leading "+" per number allowed, no "*" total).
bool content_range_matches(std::optional<std::string_view> header, std::uint64_t first,
                           std::uint64_t last, std::uint64_t file_size);

// Fetches chunk `chunk_index` from `url` with one ranged GET per attempt (at most 5),
// writing each piece straight into the partial at its offset under the download
// bandwidth limit and summing its CRC-32 on the way. Headers and each body piece may
// take 90 s; a cancel is seen within 100 ms of those waits and at every attempt. A
// failed attempt takes its counted bytes back from the tracker. 401/403/410 renew the
// manifest (not forced) and take the file's URL anew; a failed renewal ends the fetch.
// Retryable failures sleep retry_backoff before the next attempt. Errors: Api
// "DOWNLOAD_HTTP_{status}", Other "server ignored Range request mid-file", "unexpected
// download response status {code reason}", "download response carried an invalid
// Content-Range", "server sent more bytes than expected", Network "truncated response:
// got {} of {} bytes", Io for write failures, Cancelled.
Result<RangeResult> get_download_range(const RangeContext& context, std::string url,
                                       std::uint64_t chunk_index);

}  // namespace pelmar::core
