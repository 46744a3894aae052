/*
 * Fills a claimed partial file with the content of one manifest file and returns its CRC-32.
 * download_file_content first settles which chunks of an earlier run still hold, gives the partial
 * its full length, fetches chunk 0 by itself if it is missing, and leaves the other missing chunks
 * to the range workers. It then syncs the file, hashes it from start to end and compares the
 * result with the manifest. The resume record must match what the partial holds, which governs the
 * order of truncating, removing and recording.
 */
#include "download/content_transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "base/crc32.h"
#include "base/file_crc32.h"
#include "base/text.h"
#include "download/local_names.h"
#include "download/range_workers.h"
#include "download/ranged_get.h"
#include "progress/progress_tracker.h"

namespace pelmar::core {
namespace {

// The result is discarded so that a missing file or a failed removal does not replace the outcome
// the caller is about to report.
void remove_ignoring_errors(const PinnedDir& folder, const std::string& name) {
  static_cast<void>(folder.remove(name));
}

// A second descriptor of the claimed partial, for work that takes its file and closes it.
Result<UniqueFd> duplicate_partial(const PartialClaim& partial) {
  // 3 is the lowest number the duplicate may get, so it cannot land on a standard stream's number.
  // Both descriptors refer to the same open file, so an fsync through one covers what was written
  // through the other.
  const int fd = ::fcntl(partial.fd(), F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return error_from_io(errno);
  return UniqueFd(fd);
}

Result<std::uint32_t> crc32_partial_range(const PartialClaim& partial, std::uint64_t offset,
                                          std::uint64_t length, const CancelFlag& cancel) {
  return crc32_file_range(partial.fd(), offset, length, cancel);
}

Status truncate_partial(const PartialClaim& partial, std::uint64_t size) {
  // A larger size would not survive the cast to off_t, so it is reported as EFBIG before the call.
  if (size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return error_from_io(EFBIG);
  }
  if (::ftruncate(partial.fd(), static_cast<off_t>(size)) != 0) return error_from_io(errno);
  return ok_status();
}

// An empty file needs no request: the partial is emptied and made durable.
Result<std::uint32_t> empty_file_content(const PartialClaim& partial,
                                         const std::string& resume_name) {
  // The record goes first, since it may list chunks that the truncation is about to cut away.
  remove_ignoring_errors(partial.folder(), resume_name);
  PELMAR_CHECK(truncate_partial(partial, 0));
  if (::fsync(partial.fd()) != 0) return error_from_io(errno);
  // The CRC-32 of no bytes is 0.
  return 0u;
}

// The chunks of an earlier run that can be kept: the resume record must describe this
// file cut the same way and the partial must have the file's length; of its chunks only
// those whose bytes still hash to the recorded CRC-32 stay. Without a usable record the
// record is removed and the transfer starts from a fresh state.
Result<DownloadResumeState> kept_resume_state(const PartialClaim& partial,
                                              const std::string& resume_name,
                                              const DownloadResumeState& fresh,
                                              std::uint64_t chunk_count, const CancelFlag& cancel) {
  std::optional<DownloadResumeState> stored =
      load_download_resume_state(partial.folder(), resume_name);
  struct stat status {};
  // The order matters: `stored` is tested before it is dereferenced, and a failing fstat counts as
  // having no usable record, not as an error.
  const bool usable =
      stored && ::fstat(partial.fd(), &status) == 0 &&
      static_cast<std::uint64_t>(status.st_size) == fresh.file_size &&
      is_compatible_resume_state(*stored, fresh.file_key, fresh.file_size, fresh.chunk_size,
                                 chunk_count);
  if (!usable) {
    remove_ignoring_errors(partial.folder(), resume_name);
    return fresh;
  }
  DownloadResumeState kept = *stored;
  kept.completed.clear();
  // Chunk 2 with a chunk size of 4096 is read at offset 8192. The partial has its full length from
  // the start, so its size says nothing about which chunks arrived; only the CRC does. A failed
  // read or a cancel ends the call and leaves the record as it was.
  for (const DownloadResumeChunk& chunk : stored->completed) {
    const std::uint32_t crc = PELMAR_TRY(
        crc32_partial_range(partial, chunk.index * fresh.chunk_size, chunk.len, cancel));
    if (crc == chunk.crc32) kept.completed.push_back(chunk);
  }
  // Dropped chunks leave the stored record before they are fetched again, so a later run does not
  // find them listed.
  if (kept.completed.size() != stored->completed.size()) {
    PELMAR_CHECK(persist_download_resume_state(partial.folder(), resume_name, kept));
  }
  return kept;
}

// Compares the finished file with the manifest's checksum when it gives one; a mismatch
// loses the partial and its record.
Status check_manifest_crc32(const ManifestFile& file, const PartialClaim& partial,
                            const std::string& resume_name, std::uint32_t crc) {
  const std::optional<std::uint32_t> expected = manifest_crc32(file);
  if (!expected || *expected == crc) return ok_status();
  // Both have to go: the chunks match their recorded CRCs, so a later run would keep the same
  // bytes and fail here again.
  remove_ignoring_errors(partial.folder(), partial.name());
  remove_ignoring_errors(partial.folder(), resume_name);
  return CoreError::other("CRC mismatch for " + file.file_name + ": expected " +
                          std::string(trim_unicode_whitespace(*file.crc32)) + ", got " +
                          crc32_hex(crc));
}

}  // namespace

// Takes ownership and closes the descriptor explicitly, because an error from close could not be
// returned from a destructor.
Status sync_download_file(UniqueFd file) {
  if (::fsync(file.get()) != 0) return error_from_io(errno);
  if (const int error = file.close(); error != 0) return error_from_io(error);
  return ok_status();
}

Result<std::uint32_t> download_file_content(std::string_view download_id,
                                            const PartialClaim& partial,
                                            const std::string& resume_name, std::size_t file_index,
                                            std::uint64_t chunk_size, ApiClient& client,
                                            const ManifestFile& file, ManifestHolder& holder,
                                            RenewalGate& gate, ProgressTracker& tracker,
                                            const CancelFlag& cancel) {
  const std::uint64_t size = file.size_bytes;
  if (size == 0) {
    // Nothing is fetched, but the manifest's checksum still has to be that of no bytes.
    const std::uint32_t crc = PELMAR_TRY(empty_file_content(partial, resume_name));
    PELMAR_CHECK(check_manifest_crc32(file, partial, resume_name, crc));
    return crc;
  }

  const std::uint64_t chunk_count =
      download_chunk_count(size, chunk_size, download_range_supported(file));
  const DownloadResumeState fresh{.version = kDownloadResumeVersion,
                                  .file_key = download_file_key(file),
                                  .file_size = size,
                                  .chunk_size = chunk_size,
                                  .completed = {}};
  SharedResumeState resume{.folder = partial.folder(), .name = resume_name, .mu = {}, .state = {}};
  resume.state = PELMAR_TRY(kept_resume_state(partial, resume_name, fresh, chunk_count, cancel));

  // A partial with nothing worth keeping starts empty, so no stale byte survives.
  const std::vector<DownloadResumeChunk> kept = resume.state.completed;
  if (kept.empty()) PELMAR_CHECK(truncate_partial(partial, 0));
  // The full length is set up front so that chunks can be written at their own offsets in any
  // order, and because kept_resume_state demands this length on the next run. Without the cut to 0
  // before it, a file already this long would keep its old bytes; after it, the file reads as
  // zeros.
  PELMAR_CHECK(truncate_partial(partial, size));
  PELMAR_CHECK(persist_download_resume_state(partial.folder(), resume_name, resume.state));
  std::uint64_t kept_bytes = 0;
  for (const DownloadResumeChunk& chunk : kept) kept_bytes += chunk.len;
  // Chunks kept from an earlier run count as progress at once: two of 4096 bytes credit 8192.
  tracker.credit_bytes(kept_bytes);

  std::mutex partial_write_mu;
  const RangeContext context{.client = client,
                             .download_id = download_id,
                             .holder = holder,
                             .gate = gate,
                             .file_index = file_index,
                             .file_size = size,
                             .chunk_size = chunk_size,
                             .chunk_count = chunk_count,
                             .partial_fd = partial.fd(),
                             .partial_write_mu = partial_write_mu,
                             .tracker = tracker,
                             .cancel = cancel};
  std::vector<DownloadResumeChunk> completed = kept;
  std::set<std::uint64_t> done;
  for (const DownloadResumeChunk& chunk : kept) done.insert(chunk.index);

  bool whole_file = false;
  // Chunk 0 is fetched alone because the answer may be the whole file instead of a range, and that
  // has to be known before workers ask for the others. When chunk 0 was kept, this step is
  // skipped.
  if (!done.contains(0)) {
    const RangeResult first =
        PELMAR_TRY(get_download_range(context, current_download_url(holder, file_index), 0));
    if (first.whole_file) {
      whole_file = true;
      // One entry stands for the whole file. It is not put in the resume record, whose chunks are
      // cut by chunk_size.
      completed = {DownloadResumeChunk{0, first.crc32, size}};
    } else {
      const DownloadResumeChunk chunk{0, first.crc32, first.len};
      PELMAR_CHECK(record_completed_chunk(resume, chunk));
      completed.push_back(chunk);
      done.insert(0);
    }
  }

  if (!whole_file) {
    std::vector<std::uint64_t> pending;
    // With a chunk_count of 3 and chunk 1 kept, chunk 0 was fetched above and only 2 is pending;
    // `completed` then ends with 1 + 1 + 1 = 3 entries.
    for (std::uint64_t index = 0; index < chunk_count; ++index) {
      if (!done.contains(index)) pending.push_back(index);
    }
    std::vector<DownloadResumeChunk> fetched =
        PELMAR_TRY(run_range_workers(context, std::move(pending), resume));
    completed.insert(completed.end(), fetched.begin(), fetched.end());
    // The partial has its full length whether or not each chunk arrived, so a gap shows in this
    // count and not in the file size.
    if (completed.size() != chunk_count) {
      return CoreError::other("download range list incomplete: " + std::to_string(completed.size()) +
                              "/" + std::to_string(chunk_count));
    }
  }

  tracker.publish("verifying", true);
  // sync_download_file closes what it is given, so it gets a duplicate; partial.fd() is still
  // needed for the hash below.
  PELMAR_CHECK(sync_download_file(PELMAR_TRY(duplicate_partial(partial))));
  // Covers kept and new chunks alike by reading them back from the file, and is returned even when
  // the manifest gives no checksum to compare.
  const std::uint32_t crc = PELMAR_TRY(crc32_partial_range(partial, 0, size, cancel));
  PELMAR_CHECK(check_manifest_crc32(file, partial, resume_name, crc));
  return crc;
}

}  // namespace pelmar::core
