#include "download/download_file_job.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "base/file_crc32.h"
#include "download/content_transfer.h"
#include "download/local_names.h"
#include "download/partial_file.h"
#include "settings/transfer_limits.h"

namespace pelmar::core {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kJobMiB = 1024 * 1024;
constexpr std::uint64_t kMinRangeChunk = 32 * kJobMiB;
constexpr std::uint64_t kMaxChunks = 4096;
// Presigned URLs last longer than this; a file that starts later takes fresh ones first.
constexpr Duration kManifestMaxAge = std::chrono::seconds(720);

// Whether the published copy that `entry` names is still this file, byte for byte.
Result<bool> is_intact_copy(const DownloadJobContext& context, const ManifestFile& file,
                            const DownloadCompletedFile& entry) {
  if (entry.file_size != file.size_bytes) return false;
  if (const std::optional<std::uint32_t> expected = manifest_crc32(file);
      expected && *expected != entry.crc32) {
    return false;
  }
  const std::optional<UniqueFd> copy = PELMAR_TRY(
      recorded_download_file(context.destination, entry.relative_path, file.size_bytes));
  if (!copy) return false;
  const std::uint32_t crc =
      PELMAR_TRY(crc32_file_range(copy->get(), 0, file.size_bytes, context.cancel));
  return crc == entry.crc32;
}

// Looks the file up in the ledger. Answers true when an intact earlier copy makes the
// transfer unnecessary (its bytes and the file are counted as done); drops a stale
// entry from the ledger (its next rewrite carries the drop) before the file is fetched
// again.
Result<bool> skip_by_ledger(const DownloadJobContext& context, const ManifestFile& file,
                            const std::string& key) {
  const std::optional<DownloadCompletedFile> entry = context.ledger.find(key);
  if (!entry) return false;

  ProgressTracker& tracker = *context.tracker;
  tracker.publish("verifying", true);
  if (PELMAR_TRY(is_intact_copy(context, file, *entry))) {
    tracker.credit_bytes(file.size_bytes);
    tracker.finish_file();
    tracker.publish("transferring", true);
    return true;
  }
  context.ledger.forget(key);
  tracker.publish("transferring", true);
  return false;
}

}  // namespace

std::uint64_t download_chunk_size(const ManifestFile& file) {
  if (!download_range_supported(file)) return std::max<std::uint64_t>(file.size_bytes, 1);
  const std::uint64_t per_chunk = file.size_bytes / kMaxChunks + (file.size_bytes % kMaxChunks != 0);
  const std::uint64_t whole_mib = (per_chunk / kJobMiB + (per_chunk % kJobMiB != 0)) * kJobMiB;
  return std::max(kMinRangeChunk, whole_mib);
}

Status download_file(const DownloadJobContext& context, std::size_t index) {
  // Declared first, released last: the claim, then the guard, then the slot.
  const TransferSlot slot = PELMAR_TRY(
      acquire_transfer_slot(context.client.shared_limits()->download(), context.cancel));
  if (context.cancel.is_cancelled()) return CoreError::cancelled();

  // Every field but the URL is read from this copy; the URL always from the holder.
  const ManifestFile file = context.holder.file(index);
  const ActiveFileGuard guard = context.tracker->begin_file(file.file_name);

  if (const MonoTime fetched_at = context.holder.fetched_at();
      context.client.clock().now() - fetched_at > kManifestMaxAge) {
    PELMAR_CHECK(renew_download_manifest(context.client, context.cancel, context.download_id,
                                         context.holder, context.gate, /*force=*/true,
                                         fetched_at));
  }

  const fs::path local_path = local_download_path(file);
  const std::string key = download_ledger_key(file, index);
  if (PELMAR_TRY(skip_by_ledger(context, file, key))) return ok_status();

  const DownloadTarget target =
      PELMAR_TRY(prepare_download_target(context.destination, local_path));
  const std::uint64_t chunk_size = download_chunk_size(file);
  PartialClaim partial = PELMAR_TRY(prepare_download_partial(
      target.folder, context.partials, context.download_id, context.task_id, chunk_size, file));
  const std::string resume_name = download_resume_name(partial.name());
  const std::uint32_t crc = PELMAR_TRY(download_file_content(
      context.download_id, partial, resume_name, index, chunk_size, context.client, file,
      context.holder, context.gate, *context.tracker, context.cancel));
  const std::string partial_name = partial.name();
  PELMAR_CHECK(context.ledger.publish(FinishedDownload{.partial = std::move(partial),
                                                       .resume_name = resume_name,
                                                       .target_name = target.name,
                                                       .key = key,
                                                       .size = file.size_bytes,
                                                       .crc32 = crc}));
  context.partials.note_published(target.folder, partial_name);
  // Counted while it is still the current file and holds its slot: no event shows its
  // bytes without it, and the next file cannot begin before it is counted.
  context.tracker->finish_file();
  return ok_status();
}

}  // namespace pelmar::core
