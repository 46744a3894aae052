#pragma once

#include <cstdint>

#include "base/cancel_flag.h"
#include "base/result.h"

namespace pelmar::core {

// The CRC-32 of `length` bytes of the open file `fd` from `offset`, read with pread in
// pieces of at most 1 MiB into one buffer, testing `cancel` before each read
// (Cancelled). Positioned reads leave the descriptor's offset alone, so a descriptor
// shared with writers or duplicated elsewhere is never moved under them. The file
// ending early is Io "unexpected EOF while hashing"; other failures Io with the
// system's text. An empty range is 0.
Result<std::uint32_t> crc32_file_range(int fd, std::uint64_t offset, std::uint64_t length,
                                       const CancelFlag& cancel);

}  // namespace pelmar::core
