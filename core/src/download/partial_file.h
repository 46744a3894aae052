#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/download_records.h"
#include "base/json.h"
#include "base/pinned_dir.h"
#include "base/result.h"
#include "download/partial_claim.h"
#include "download/partial_listing.h"
#include "download/partial_names.h"

namespace pelmar::core {

// Every downloaded file is written into a hidden partial file beside its final name and
// takes that name only when it is complete. A resume record beside the partial lists
// the chunks already in it, so a later run of the same file, in this process or
// another, continues instead of starting over.
//
// Names: ".pelmar-{download}-p{pid}-{task crc}-{file key}.part" for a fresh partial,
// with "-{uuid}" before the file key when that name is taken, and ".pelmar-{file
// key}.part" recognised as an older partial of the same file. The resume record of
// "P.part" is "P.resume.json".
//
// Partials and resume records are never opened through a symbolic link. A partial in
// use is held open and locked with an exclusive flock, so two processes (or two jobs
// of one process) never write, reuse or remove the same partial.

// The only version that is written and that can be resumed.
inline constexpr std::uint8_t kDownloadResumeVersion = 2;

// A chunk whose bytes are in the partial.
struct DownloadResumeChunk {
  std::uint64_t index = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t len = 0;

  friend bool operator==(const DownloadResumeChunk&, const DownloadResumeChunk&) = default;
};

constexpr auto json_schema(JsonTag<DownloadResumeChunk>) {
  return json_record("struct DownloadResumeChunk",
                     json_required("index", &DownloadResumeChunk::index),
                     json_required("crc32", &DownloadResumeChunk::crc32),
                     json_required("len", &DownloadResumeChunk::len));
}

// The resume record of one partial; `completed` is kept in ascending index order.
struct DownloadResumeState {
  std::uint8_t version = kDownloadResumeVersion;
  std::string file_key;
  std::uint64_t file_size = 0;
  std::uint64_t chunk_size = 0;
  std::vector<DownloadResumeChunk> completed;

  friend bool operator==(const DownloadResumeState&, const DownloadResumeState&) = default;
};

constexpr auto json_schema(JsonTag<DownloadResumeState>) {
  return json_record("struct DownloadResumeState",
                     json_required("version", &DownloadResumeState::version),
                     json_required("fileKey", &DownloadResumeState::file_key),
                     json_required("fileSize", &DownloadResumeState::file_size),
                     json_required("chunkSize", &DownloadResumeState::chunk_size),
                     json_required("completed", &DownloadResumeState::completed));
}

// The number of chunks of a file of `size` bytes: 0 for an empty file, 1 without range
// support, else ceil(size / chunk_size). `chunk_size` is at least 1.
std::uint64_t download_chunk_count(std::uint64_t size, std::uint64_t chunk_size,
                                   bool range_supported);

// Whether the file may be fetched in ranges: only an explicit false says no.
inline bool download_range_supported(const ManifestFile& file) {
  return file.range_supported.value_or(true);
}

// The manifest's CRC-32 of the file when its text, trimmed of white space, is exactly
// 8 hex digits (either case); any other text, or none, gives nothing to compare with.
std::optional<std::uint32_t> manifest_crc32(const ManifestFile& file);

// The strict reader of a resume record: the object (keys in any order, unknown keys
// skipped, each known key exactly once) or the array of values in order; integers
// within their field's range; nothing but white space after the value.
Result<DownloadResumeState> parse_download_resume_state(std::string_view bytes);

// The resume record `name` in `folder`, or nullopt when it is missing, a symbolic link
// or other non-regular file, unreadable or invalid: all of these mean "start over".
std::optional<DownloadResumeState> load_download_resume_state(const PinnedDir& folder,
                                                              std::string_view name);

// Whether `state` describes chunks of this very file as it is cut now: version 2, the
// same key, size and chunk size, at most `chunk_count` entries, each index once and in
// range with the length its chunk must have. CRC-32 values are not looked at.
bool is_compatible_resume_state(const DownloadResumeState& state, std::string_view file_key,
                                std::uint64_t file_size, std::uint64_t chunk_size,
                                std::uint64_t chunk_count);

// Writes the record compactly (keys in declared order) as `name` in `folder` through
// write_file_atomically with the label "persist download resume state"; its error is
// returned unchanged.
Status persist_download_resume_state(const PinnedDir& folder, std::string_view name,
                                     const DownloadResumeState& state);

// Chooses, cleans up and claims the partial for a file that will be published in
// `folder` (every name below is looked at in that pinned folder only; the partials
// already there are known from `listings`, the run's listing of the folder):
// - a regular partial of the file's size (lstat, never through a link) whose resume
//   record is compatible is reused, the newest first, unless it is claimed in this
//   process or locked by another; when the manifest has no usable CRC-32 to prove the
//   finished file, only partials that this download made are considered;
// - a partial that can never be resumed is removed with its record and the
//   temporaries a killed write of that record left (only once locked, and after
//   looking at the record again), and the folder synced: one of the file's size whose
//   record is unreadable or incompatible, one of another size whose record is of this
//   very file (key and size), and one without a record under a name this program gives
//   (a kill while the partial was being made leaves the last two);
// - a resume record of the file whose partial is gone, and the temporaries of its
//   writes, are removed (best effort), as are those of a partial that is reused;
// - otherwise the fresh name is created (mode 0666 before the umask) and locked, or,
//   when that name is claimed or unusable, a new name with a random piece.
// Failures: Io with the system's text (listing the folder, opening or creating the
// partial); Io "read incompatible download resume {path}: {text}", "remove
// incompatible download partial {path}: {text}", "remove incompatible download resume
// {path}: {text}"; the folder sync's Io.
Result<PartialClaim> prepare_download_partial(const PinnedDir& folder, PartialListings& listings,
                                              std::string_view download_id,
                                              std::string_view task_id, std::uint64_t chunk_size,
                                              const ManifestFile& file);

}  // namespace pelmar::core
