#pragma once

#include <cstdint>

#include "base/result.h"

namespace pelmar::update {

// Whether the file open at `fd` is a gzip stream (its first two bytes are 1f 8b).
core::Result<bool> is_gzip(int fd);

// Writes the one file of the gzip-compressed tar archive open at `archive_fd` (read
// from its start) to `out_fd`, in pieces. Directory entries are passed over; an entry
// that is a link or any other non-regular kind, a name that is absolute or holds "..",
// a second regular file, or content beyond `cap` bytes fails with Other. An archive
// without a regular file fails with "binary for the current target not found in the
// archive". A failure may leave part of the content in `out_fd`.
core::Status extract_single_file(int archive_fd, int out_fd, std::uint64_t cap);

}  // namespace pelmar::update
