#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/cancel_flag.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "upload/upload_scan.h"

namespace pelmar::core {

class ProgressTracker;

// One selected file as an upload knows it, made once when the file is picked up and
// never updated: a later change of the file is exactly what the checks below detect.
struct UploadFileIdentity {
  // Symbolic links and "." / ".." resolved; invalid UTF-8 replaced by U+FFFD.
  std::string canonical_path;
  // The entry's upload name.
  std::string name;
  std::uint64_t size = 0;
  // Nanoseconds since the Unix epoch; absent when the time lies before 1970 or does
  // not fit in 64 bits.
  std::optional<std::uint64_t> modified_unix_nanos;

  friend bool operator==(const UploadFileIdentity&, const UploadFileIdentity&) = default;
};

// The name under which the per-file upload steps know the same record.
using UploadSourceIdentity = UploadFileIdentity;

// Pins a scanned entry down: still a regular file (not a symbolic link) of the size the
// scan saw, and its path still leads to the very file the scan reached through its held
// folder. Failures: Io "{path}: {os text}" when the status, the canonical path or the
// held file cannot be read; Other "upload source must remain a regular file and cannot
// be a symlink: {name}"; Other "selected file changed before upload: {name}".
Result<UploadFileIdentity> identify_upload_source(const UploadEntry& entry);

// Proves that `path` still names the file of `identity`: a regular file of the same
// size, canonical path and modification time. Io "{path}: {os text}" when the status
// or canonical path cannot be read, otherwise an Other naming the identity's name.
Status revalidate_upload_source(const std::filesystem::path& path,
                                const UploadFileIdentity& identity);

// Opens the entry's file for reading at position 0 between two revalidations of its
// path. The file is reached only through the folder the scan held, never through a
// symbolic link, so nothing outside the selection is read whatever changed on the way;
// the descriptor must be a regular file of the identity's size and modification time,
// and the very file the path names (Other "upload source changed while it was being
// opened: {name}"). A failed open or status read is Io with the system's text.
Result<UniqueFd> open_upload_source(const UploadEntry& entry, const UploadFileIdentity& identity);

// The CRC-32 of a byte range of an upload source, for whole files, parts and the
// re-checks after a resume: holds one of the two hashing permits of the tracker's
// limits (waiting for it is cancellable) and the tracker's diagnostics stage "hash" for
// the whole hash, and reads through open_upload_source(). Any step's error is returned.
Result<std::uint32_t> hash_upload_range(const ProgressTracker& tracker, const UploadEntry& source,
                                        const UploadFileIdentity& identity,
                                        const CancelFlag& cancel, std::uint64_t offset,
                                        std::uint64_t length);

}  // namespace pelmar::core
