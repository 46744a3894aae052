#include "download/partial_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <map>
#include <unordered_set>
#include <utility>

#include "base/crc32.h"
#include "base/fs.h"
#include "base/pinned_dir.h"
#include "base/task.h"
#include "base/text.h"
#include "base/uuid.h"
#include "download/local_names.h"

namespace pelmar::core {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kCrcHexDigits = 8;

std::string display_path(const fs::path& path) { return utf8_lossy(path.native()); }

bool is_lower_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// "p{pid}-{crc}" optionally followed by "-{uuid}": the middle of a name this program
// gives a partial.
bool is_process_piece(std::string_view middle) {
  if (middle.empty() || middle.front() != 'p') return false;
  middle.remove_prefix(1);
  const std::size_t dash = middle.find('-');
  if (dash == 0 || dash == std::string_view::npos) return false;
  const std::string_view pid = middle.substr(0, dash);
  if (!std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  middle.remove_prefix(dash + 1);
  if (middle.size() < kCrcHexDigits || !is_lower_hex(middle.substr(0, kCrcHexDigits))) {
    return false;
  }
  middle.remove_prefix(kCrcHexDigits);
  return middle.empty() || (middle.front() == '-' && is_canonical_uuid(middle.substr(1)));
}

// What identifies the partials of one file in one folder.
struct PartialNames {
  std::string download_prefix;  // ".pelmar-{download piece}-"
  std::string process_piece;    // "p{pid}-{task crc}"
  std::string file_key;
  std::string suffix;  // "-{file key}.part"
  // Without a manifest CRC-32 the finished file cannot be proved, so the bytes of
  // another download are not trusted.
  bool own_download_only = false;

  std::string fresh_name() const { return download_prefix + process_piece + suffix; }
  std::string random_name() const {
    return download_prefix + process_piece + "-" + new_uuid_v4() + suffix;
  }

  bool is_candidate(std::string_view name) const {
    if (own_download_only) {
      if (!name.starts_with(download_prefix) || !name.ends_with(suffix) ||
          name.size() < download_prefix.size() + suffix.size()) {
        return false;
      }
      return is_process_piece(name.substr(download_prefix.size(),
                                          name.size() - download_prefix.size() - suffix.size()));
    }
    return is_of_file(name);
  }

  bool is_of_file(std::string_view name) const { return is_partial_of_file(name, file_key); }

  // Whether `name` is one this program gives a partial of this file, whichever download,
  // process or task made it: ".pelmar-{download piece}-{process piece}" and the suffix.
  // The process piece starts after the last "-p": none of its own characters is a "p".
  bool is_made_here(std::string_view name) const {
    if (!is_of_file(name) || name.size() < kPartialPrefix.size() + suffix.size()) return false;
    const std::string_view middle =
        name.substr(kPartialPrefix.size(), name.size() - kPartialPrefix.size() - suffix.size());
    const std::size_t process = middle.rfind("-p");
    if (process == std::string_view::npos) return false;
    // "{kept}-{crc}", as safe_name_with_crc gives it.
    const std::string_view download = middle.substr(0, process);
    return download.size() > kCrcHexDigits + 1 &&
           download[download.size() - kCrcHexDigits - 1] == '-' &&
           is_lower_hex(download.substr(download.size() - kCrcHexDigits)) &&
           is_process_piece(middle.substr(process + 1));
  }
};

bool parses_compatible(std::string_view bytes, const PartialNames& names, std::uint64_t size,
                       std::uint64_t chunk_size, std::uint64_t chunk_count) {
  Result<DownloadResumeState> state = parse_download_resume_state(bytes);
  return state && is_compatible_resume_state(*state, names.file_key, size, chunk_size, chunk_count);
}

// A partial of the file, its resume record, and the temporaries of that record's writes.
struct PartialCandidate {
  std::string partial;
  std::string record;
  std::vector<std::string> record_temps;
  timespec modified{};
};

// The file as the partials are cut and checked.
struct FileGeometry {
  std::uint64_t size = 0;
  std::uint64_t chunk_size = 0;
  std::uint64_t chunk_count = 0;
};

enum class Fate { kLeave, kReuse, kRemove };

// What becomes of a candidate whose partial is `partial` (its metadata, never through a
// link), looking at its resume record now:
// - reused: a regular file of the file's size with a compatible record;
// - removed, as nothing in it can ever be resumed: one of the file's size whose record
//   is incompatible or unreadable; one of another size whose record is of this very
//   file (key and size), as a kill leaves a partial that keeps no chunk between its
//   emptying and its sizing; one without a record under a name this program gives, as
//   a kill leaves a new partial before its first record;
// - otherwise left alone.
// A record that cannot be read while the partial has the file's size is the error.
Result<Fate> fate_of(const PinnedDir& folder, const PartialCandidate& candidate,
                     const struct stat& partial, const PartialNames& names,
                     const FileGeometry& file) {
  if (!S_ISREG(partial.st_mode)) return Fate::kLeave;
  Result<std::optional<struct stat>> record = folder.stat_entry(candidate.record);
  if (!record) return Fate::kLeave;
  if (!*record) return names.is_made_here(candidate.partial) ? Fate::kRemove : Fate::kLeave;
  if (!S_ISREG((*record)->st_mode)) return Fate::kLeave;

  const bool sized = static_cast<std::uint64_t>(partial.st_size) == file.size;
  Result<std::optional<std::string>> bytes = folder.read_regular(candidate.record);
  if (!bytes) {
    if (sized) return std::move(bytes).error();
    return Fate::kLeave;
  }
  if (!*bytes) return Fate::kLeave;  // gone since it was looked at
  if (!sized) {
    Result<DownloadResumeState> state = parse_download_resume_state(**bytes);
    return state && state->file_key == names.file_key && state->file_size == file.size
               ? Fate::kRemove
               : Fate::kLeave;
  }
  return parses_compatible(**bytes, names, file.size, file.chunk_size, file.chunk_count)
             ? Fate::kReuse
             : Fate::kRemove;
}

// Listing order is kept in every list.
struct ScanResult {
  std::vector<PartialCandidate> reusable;
  std::vector<PartialCandidate> removable;
  // Resume records, and temporaries of their writes, whose partial was not there when
  // the folder was listed.
  std::vector<PartialCandidate> orphans;
};

// The partials of the file found in `folder`, sorted by their fate.
Result<ScanResult> scan_partials(const PinnedDir& folder, PartialListings& listings,
                                 const PartialNames& names, const FileGeometry& file) {
  const PartialNamesFound found = PELMAR_TRY(listings.candidates(folder, names.file_key));
  const auto listed = [&](const std::string& partial) {
    return std::find(found.partials.begin(), found.partials.end(), partial) != found.partials.end();
  };
  ScanResult scan;
  std::map<std::string, std::vector<std::string>> records = records_by_partial(found);
  for (auto& [partial, record_temps] : records) {
    if (names.is_of_file(partial) && !listed(partial)) {
      scan.orphans.push_back(
          PartialCandidate{partial, download_resume_name(partial), std::move(record_temps)});
    }
  }

  for (const std::string& name : found.partials) {
    if (!names.is_candidate(name)) continue;
    PartialCandidate candidate{name, download_resume_name(name), std::move(records[name])};
    Result<std::optional<struct stat>> st = folder.stat_entry(candidate.partial);
    if (!st || !*st) continue;
    if ((*st)->st_mtim.tv_sec >= 0) candidate.modified = (*st)->st_mtim;
    // An unreadable record of a partial of the file's size can only be removed; an
    // empty file is never resumed, though a record that lists no chunk is kept.
    const Result<Fate> judged = fate_of(folder, candidate, **st, names, file);
    const Fate fate = judged ? *judged : Fate::kRemove;
    if (fate == Fate::kReuse && file.chunk_count != 0) {
      scan.reusable.push_back(std::move(candidate));
    } else if (fate != Fate::kLeave) {
      scan.removable.push_back(std::move(candidate));
    }
  }
  return scan;
}

// A new partial under a name nobody can have guessed.
Result<PartialClaim> claim_random(const PinnedDir& folder, const PartialNames& names) {
  for (;;) {
    std::optional<PartialClaim> claim = PELMAR_TRY(claim_new_partial(folder, names.random_name()));
    if (claim) return std::move(*claim);
  }
}

Status remove_if_present(const PinnedDir& folder, const std::string& name, std::string_view what) {
  Status removed = folder.remove(name);
  if (removed) return removed;
  return CoreError::io("remove incompatible download " + std::string(what) + " " +
                       display_path(folder.path() / name) + ": " + removed.error().text());
}

// No record is written but by the holder of its partial's lock: whoever holds it may
// remove what a killed write left.
void remove_record_temps(const PartialClaim& claim, const PartialCandidate& candidate) {
  for (const std::string& temp : candidate.record_temps) {
    static_cast<void>(claim.folder().remove(temp));
  }
}

// Removes a partial that can never be resumed with its record and the temporaries of
// its writes, unless it is in use or no longer to be removed once locked. The
// temporaries go first and the record last, so a kill on the way leaves what the next
// scan removes in turn.
Status cleanup_incompatible_partial(const PinnedDir& folder, const PartialCandidate& candidate,
                                    const PartialNames& names, const FileGeometry& file) {
  const std::optional<PartialClaim> claim =
      PELMAR_TRY(claim_and_lock(folder, candidate.partial, false));
  if (!claim) return ok_status();
  struct stat st {};
  if (::fstat(claim->fd(), &st) != 0) return ok_status();
  Result<Fate> fate = fate_of(folder, candidate, st, names, file);
  if (!fate) {
    return CoreError::io("read incompatible download resume " +
                         display_path(folder.path() / candidate.record) + ": " +
                         fate.error().text());
  }
  if (*fate != Fate::kRemove) return ok_status();
  remove_record_temps(*claim, candidate);
  PELMAR_CHECK(remove_if_present(folder, candidate.partial, "partial"));
  PELMAR_CHECK(remove_if_present(folder, candidate.record, "resume"));
  return run_guarded("incompatible download cleanup sync", [&] { return folder.sync(); });
}

bool newer(const PartialCandidate& a, const PartialCandidate& b) {
  if (a.modified.tv_sec != b.modified.tv_sec) return a.modified.tv_sec > b.modified.tv_sec;
  return a.modified.tv_nsec > b.modified.tv_nsec;
}

}  // namespace

std::uint64_t download_chunk_count(std::uint64_t size, std::uint64_t chunk_size,
                                   bool range_supported) {
  if (size == 0) return 0;
  if (!range_supported) return 1;
  chunk_size = std::max<std::uint64_t>(chunk_size, 1);
  return size / chunk_size + (size % chunk_size != 0 ? 1 : 0);
}

std::optional<std::uint32_t> manifest_crc32(const ManifestFile& file) {
  if (!file.crc32) return std::nullopt;
  const std::string digits = ascii_lower(trim_unicode_whitespace(*file.crc32));
  if (digits.size() != kCrcHexDigits || !is_lower_hex(digits)) return std::nullopt;
  return static_cast<std::uint32_t>(std::stoul(digits, nullptr, 16));
}

Result<DownloadResumeState> parse_download_resume_state(std::string_view bytes) {
  return read_record<DownloadResumeState>(bytes);
}

std::optional<DownloadResumeState> load_download_resume_state(const PinnedDir& folder,
                                                              std::string_view name) {
  Result<std::optional<std::string>> bytes = folder.read_regular(name);
  if (!bytes || !*bytes) return std::nullopt;
  Result<DownloadResumeState> state = parse_download_resume_state(**bytes);
  if (!state) return std::nullopt;
  return std::move(*state);
}

bool is_compatible_resume_state(const DownloadResumeState& state, std::string_view file_key,
                                std::uint64_t file_size, std::uint64_t chunk_size,
                                std::uint64_t chunk_count) {
  if (state.version != kDownloadResumeVersion || state.file_key != file_key ||
      state.file_size != file_size || state.chunk_size != chunk_size ||
      state.completed.size() > chunk_count) {
    return false;
  }
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::unordered_set<std::uint64_t> seen;
  for (const DownloadResumeChunk& chunk : state.completed) {
    if (!seen.insert(chunk.index).second || chunk.index >= chunk_count) return false;
    if (chunk_size != 0 && chunk.index > kMax / chunk_size) return false;
    const std::uint64_t start = chunk.index * chunk_size;
    if (start > file_size) return false;
    const std::uint64_t end =
        std::min(chunk_size > kMax - start ? kMax : start + chunk_size, file_size);
    if (end == start || chunk.len != end - start) return false;
  }
  return true;
}

Status persist_download_resume_state(const PinnedDir& folder, std::string_view name,
                                     const DownloadResumeState& state) {
  return write_file_atomically(folder, name, write_record(state, JsonStyle::Compact),
                               "persist download resume state");
}

Result<PartialClaim> prepare_download_partial(const PinnedDir& folder, PartialListings& listings,
                                              std::string_view download_id,
                                              std::string_view task_id, std::uint64_t chunk_size,
                                              const ManifestFile& file) {
  PartialNames names;
  names.download_prefix = std::string(kPartialPrefix) + safe_name_with_crc(download_id) + "-";
  names.process_piece = "p" + std::to_string(::getpid()) + "-" + crc32_hex(crc32_of(task_id));
  names.file_key = download_file_key(file);
  names.suffix = "-" + names.file_key + std::string(kPartialExtension);
  names.own_download_only = !manifest_crc32(file).has_value();

  const FileGeometry geometry{.size = file.size_bytes,
                              .chunk_size = chunk_size,
                              .chunk_count = download_chunk_count(file.size_bytes, chunk_size,
                                                                  download_range_supported(file))};
  ScanResult scan = PELMAR_TRY(scan_partials(folder, listings, names, geometry));

  for (const PartialCandidate& candidate : scan.removable) {
    PELMAR_CHECK(cleanup_incompatible_partial(folder, candidate, names, geometry));
  }
  // A kill between a partial's publication and its record's removal leaves the record.
  for (const PartialCandidate& orphan : scan.orphans) {
    remove_orphan_resume_record(folder, orphan.partial, orphan.record, orphan.record_temps);
  }

  std::stable_sort(scan.reusable.begin(), scan.reusable.end(), newer);
  for (const PartialCandidate& candidate : scan.reusable) {
    std::optional<PartialClaim> claim =
        PELMAR_TRY(claim_and_lock(folder, candidate.partial, false));
    if (claim) {
      remove_record_temps(*claim, candidate);
      return std::move(*claim);
    }
  }

  std::optional<PartialClaim> fresh = PELMAR_TRY(claim_and_lock(folder, names.fresh_name(), true));
  PartialClaim made = fresh ? std::move(*fresh) : PELMAR_TRY(claim_random(folder, names));
  // A later file of the same key in this run, in this folder, must find what this one
  // leaves behind.
  listings.note_created(folder, made.name());
  return made;
}

}  // namespace pelmar::core
