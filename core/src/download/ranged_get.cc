/*
 * Fetches one chunk of a file over HTTP and writes it into the shared partial at the chunk's own
 * offset. get_download_range turns the chunk index into a byte span, then runs fetch_range_once
 * until an attempt succeeds, an error is final or the attempts run out. An attempt checks status
 * and Content-Range before it writes, then passes each body piece through the bandwidth limiter,
 * the file, the CRC and the tracker. Workers share the partial's descriptor, its write mutex and
 * the tracker, so a failed attempt must take back what it counted; bytes already written stay
 * until a later attempt overwrites them.
 */
#include "download/ranged_get.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <limits>
#include <utility>
#include <vector>

#include "base/crc32.h"
#include "base/text.h"
#include "progress/progress_tracker.h"
#include "settings/transfer_limits.h"
#include "storage/storage_request.h"
#include "base/retry_backoff.h"

namespace pelmar::core {
namespace {

using namespace std::chrono_literals;

// The first try counts too, so one call sleeps between attempts at most four times.
constexpr std::uint32_t kRangeAttempts = 5;
// How much of a chunk arrives between two starts of its write-back.
constexpr std::uint64_t kWriteBackSpan = 8 << 20;
constexpr Duration kHeadersLimit = 90s;
// Applies to the wait for one piece, not to the body: a large chunk on a slow link may take far
// longer in all.
constexpr Duration kPieceLimit = 90s;
constexpr std::string_view kHeadersTimeout = "download response headers timed out";
constexpr std::string_view kBodyTimeout = "download response body timed out";
constexpr std::string_view kErrorBodyTimeout = "download error response body timed out";
constexpr std::string_view kDownloadRefusalCode = "DOWNLOAD_HTTP_";

// Statuses that a new URL may cure. get_download_range answers them by renewing the manifest,
// where another refusal is retried or returned as is_retryable decides.
bool is_refused_download_url(const CoreError& error) {
  return error.is(CoreError::Kind::Api) &&
         (error.status() == 401 || error.status() == 403 || error.status() == 410);
}

// The standard reason phrases of the success statuses that are neither 200 nor 206.
std::string_view success_reason(std::uint16_t status) {
  switch (status) {
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    default: return "<unknown status code>";
  }
}

// Digits only, one leading "+" allowed, within 64 bits.
std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  // from_chars takes no plus sign, so one is dropped here; a second one makes the parse fail.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Both tests are needed: the error code catches a missing digit or a value beyond 64 bits, the
  // end pointer catches trailing text, as in "19x".
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Writes all of `bytes` at `offset`, repeating short and interrupted writes.
Status pwrite_all(int fd, std::string_view bytes, std::uint64_t offset) {
  while (!bytes.empty()) {
    // Beyond this limit the cast to off_t would turn the offset negative.
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
      return error_from_io(EFBIG);
    }
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return error_from_io(errno);
    }
    // Zero bytes written for a non-empty buffer is no progress; without this return the loop could
    // spin for good.
    if (n == 0) return error_from_io(std::string("failed to write whole buffer"));
    bytes.remove_prefix(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return ok_status();
}

// Starts the disk write-back of bytes just written, without waiting for it: the sync
// before verification then finds little left to write while the rest of the file was
// still arriving. Only a hint: its failure changes nothing, the sync reports errors.
void start_write_back(int fd, std::uint64_t offset, std::uint64_t length) {
  // To sync_file_range a length of 0 means everything up to the end of the file, which would take
  // in the other workers' chunks.
  if (length == 0) return;
  (void)::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(length),
                          SYNC_FILE_RANGE_WRITE);
}

// One attempt, from the request to the end of its body. `counted` is what it reported
// to the tracker, for the caller to take back when it fails.
Result<RangeResult> fetch_range_once(const RangeContext& context, const std::string& url,
                                     ChunkSpan span, std::uint64_t& counted) {
  DirectionLimiter& limiter = *context.tracker.limits()->download();
  StorageRequest request = storage_request(context.client.http(), "GET", url);
  // Under a limit each read waits for its bandwidth before the next, so reads stay
  // small and the storage keeps hearing from this connection.
  request.request.small_reads = bandwidth_limited(limiter);
  request.request.headers.emplace_back(
      "Range", "bytes=" + std::to_string(span.first) + "-" + std::to_string(span.last));
  HttpResponse response = PELMAR_TRY(await_storage_response(StorageWait{
      .request = std::move(request),
      .limit = kHeadersLimit,
      .cancel = context.cancel,
      .message = std::string(kHeadersTimeout),
  }));

  const std::uint16_t status = response.status();
  if (status < 200 || status > 299) {
    return storage_refusal(std::move(response), context.cancel, kDownloadRefusalCode,
                           kErrorBodyTimeout);
  }
  RangeResult result;
  std::uint64_t expected = 0;
  if (status == 206) {
    // Checked before the first write, because the body is stored at span.first whatever range it
    // really holds.
    if (!content_range_matches(response.header("Content-Range"), span.first, span.last,
                               context.file_size)) {
      return CoreError::other("download response carried an invalid Content-Range");
    }
    expected = span.last - span.first + 1;
  } else if (status == 200) {
    // With a single chunk the span is the whole file, so 200 serves as well as 206 and whole_file
    // stays false. With several, only chunk 0 can accept a full body, since that body starts at
    // byte 0; it then runs on over the other chunks' ranges, and range_download_worker ends with
    // an error on the flag.
    if (context.chunk_count > 1) {
      if (span.first > 0) return CoreError::other("server ignored Range request mid-file");
      result.whole_file = true;
    }
    expected = context.file_size;
  } else {
    return CoreError::other("unexpected download response status " + std::to_string(status) +
                            " " + std::string(success_reason(status)));
  }

  Crc32 crc;
  std::uint64_t written_back = 0;  // of result.len, the bytes whose write-back started
  MonoTime last_progress = std::chrono::steady_clock::now();
  for (;;) {
    const std::optional<std::string_view> piece = PELMAR_TRY(next_storage_body_chunk(
        last_progress, kPieceLimit, response, context.cancel, kBodyTimeout));
    if (!piece) break;
    // An empty piece leaves last_progress alone, so a run of them cannot extend the time limit.
    if (piece->empty()) continue;
    // Tested before the write, so that surplus bytes never reach the next chunk's range or extend
    // the file.
    if (result.len + piece->size() > expected) {
      return CoreError::other("server sent more bytes than expected");
    }
    PELMAR_CHECK(throttle_bandwidth(limiter, piece->size(), context.cancel));
    // Taken after the throttle, so time spent waiting for bandwidth does not count against the
    // storage's limit for the next piece.
    last_progress = std::chrono::steady_clock::now();
    {
      // The lock covers the write alone; other workers can write while this one waits for its next
      // piece or sums its CRC.
      std::lock_guard writing(context.partial_write_mu);
      PELMAR_CHECK(pwrite_all(context.partial_fd, *piece, span.first + result.len));
    }
    crc.update(*piece);
    result.len += piece->size();
    // Raised together with the tracker and only after a successful write, so the two agree at
    // whichever return ends the attempt.
    counted += piece->size();
    context.tracker.add_sent_bytes(piece->size());
    // With pieces of 3 MiB the third brings the waiting bytes to 9 MiB, and all 9 go out in one
    // call.
    if (result.len - written_back >= kWriteBackSpan) {
      start_write_back(context.partial_fd, span.first + written_back, result.len - written_back);
      written_back = result.len;
    }
  }
  start_write_back(context.partial_fd, span.first + written_back, result.len - written_back);
  // A body cut short leaves the loop just as a complete one does; only this comparison tells them
  // apart.
  if (result.len != expected) {
    return CoreError::network("truncated response: got " + std::to_string(result.len) + " of " +
                              std::to_string(expected) + " bytes");
  }
  result.crc32 = crc.value();
  return result;
}

}  // namespace

Result<ChunkSpan> download_chunk_span(std::uint64_t index, std::uint64_t chunk_size,
                                      std::uint64_t file_size) {
  std::uint64_t first = 0;
  // A wrapped product would be a small, valid-looking offset inside another chunk.
  if (__builtin_mul_overflow(index, chunk_size, &first)) {
    return CoreError::other("download range offset overflow");
  }
  std::uint64_t end = 0;
  // An overflowing end is only cut to the maximum, not refused, because the next line lowers it to
  // the file size anyway.
  if (__builtin_add_overflow(first, chunk_size, &end)) end = std::numeric_limits<std::uint64_t>::max();
  end = std::min(end, file_size);
  // An index past the file's end would otherwise give a range whose end precedes its start.
  if (end == 0 || end <= first) return CoreError::other("download range is empty");
  // The last byte is included, as the Range header wants it. With chunks of 8 bytes and a file of
  // 20, index 2 gives 16 to 19, and index 3 would start at 24 and is refused above.
  return ChunkSpan{first, end - 1};
}

bool content_range_matches(std::optional<std::string_view> header, std::uint64_t first,
                           std::uint64_t last, std::uint64_t file_size) {
  if (!header) return false;
  const std::string_view value = *header;
  for (const char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  std::vector<std::string_view> words;
  for (std::size_t i = 0; i < value.size();) {
    if (is_blank(value[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < value.size() && !is_blank(value[end])) ++end;
    words.push_back(value.substr(i, end - i));
    i = end;
  }
  // A blank inside the range makes a third word, so "bytes 16 -19/20" is refused.
  if (words.size() != 2 || !ascii_iequals(words[0], "bytes")) return false;
  const std::string_view spec = words[1];
  const std::size_t slash = spec.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view range = spec.substr(0, slash);
  const std::size_t dash = range.find('-');
  if (dash == std::string_view::npos) return false;
  const auto start = parse_decimal(range.substr(0, dash));
  const auto stop = parse_decimal(range.substr(dash + 1));
  const auto total = parse_decimal(spec.substr(slash + 1));
  return start == first && stop == last && total == file_size;
}

Result<RangeResult> get_download_range(const RangeContext& context, std::string url,
                                       std::uint64_t chunk_index) {
  const ChunkSpan span =
      PELMAR_TRY(download_chunk_span(chunk_index, context.chunk_size, context.file_size));
  for (std::uint32_t attempt = 1;; ++attempt) {
    if (context.cancel.is_cancelled()) return CoreError::cancelled();
    std::uint64_t counted = 0;
    Result<RangeResult> result = fetch_range_once(context, url, span, counted);
    if (result) return result;
    // The next attempt writes the chunk again from its first byte.
    if (counted != 0) context.tracker.revert_bytes(counted);
    CoreError error = std::move(result).error();
    // Stands before the renewal, so a refused URL on the fifth attempt is returned without asking
    // for a new manifest.
    if (error.is(CoreError::Kind::Cancelled) || attempt >= kRangeAttempts) return error;
    if (is_refused_download_url(error)) {
      PELMAR_CHECK(renew_download_manifest(context.client, context.cancel, context.download_id,
                                           context.holder, context.gate, false));
      // The holder is read again because the string passed in still has the refused URL. A renewal
      // uses up an attempt and sleeps the backoff like other retries.
      url = current_download_url(context.holder, context.file_index);
    } else if (!is_retryable(error)) {
      return error;
    }
    retry_backoff(context.client.clock(), attempt);
  }
}

}  // namespace pelmar::core
