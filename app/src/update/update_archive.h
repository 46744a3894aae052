#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace pelmar::update {

// Whether a download is a gzip stream (its first two bytes are 1f 8b).
bool is_gzip(std::string_view bytes);

// The one file of a gzip-compressed tar archive. Directory entries are passed over; an
// entry that is a link or any other non-regular kind, a name that is absolute or holds
// "..", a second regular file, or content beyond `cap` bytes fails with Other. An
// archive without a regular file fails with "binary for the current target not found in
// the archive".
core::Result<std::string> extract_single_file(std::string_view archive, std::uint64_t cap);

}  // namespace pelmar::update
