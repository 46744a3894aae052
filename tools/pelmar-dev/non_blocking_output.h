#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string_view>

#include "base/unique_fd.h"

namespace pelmar::dev {

// One of the outputs that serve's writer owns (standard output or standard error),
// written in a way that never waits for its reader, whatever it is:
// - a pipe, a FIFO, a terminal or another character device through a description of its
//   own, opened non-blocking, so that neither another writer of the same pipe (standard
//   error redirected into it) nor the flags of the shared description can make a write
//   wait;
// - a socket by sends that do not wait;
// - a regular file (or a block device) directly: a write to it never waits for a reader,
//   and a description of its own would have an offset of its own and overwrite what the
//   shared one writes later;
// - anything that cannot be opened anew (a terminal of another user) directly, no more
//   than a pipe surely takes once poll found room.
class NonBlockingOutput {
 public:
  explicit NonBlockingOutput(int fd);

  // The descriptor to poll for room.
  int poll_fd() const { return fd_; }

  // Writes what the output takes now of `bytes` (called once poll found room): the count
  // taken, 0 when it takes nothing now, or -1 with errno once it fails (EPIPE: its reader
  // left; ENOSPC, EIO: it takes nothing more).
  ssize_t write_some(std::string_view bytes) const;

 private:
  enum class Way { OwnDescription, Send, Direct, Bounded };

  core::UniqueFd own_;
  int fd_;
  Way way_;
};

}  // namespace pelmar::dev
