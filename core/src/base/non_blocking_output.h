#pragma once

#include <poll.h>
#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/output_process.h"
#include "base/output_thread.h"
#include "base/result.h"
#include "base/unique_fd.h"

namespace pelmar::core {

// One of the program's own outputs (standard output or standard error) as its writer owns it,
// written in a way that never waits for its reader, whatever it is, and always to the
// very object that its descriptor is:
// - a pipe, a FIFO or a pseudo-terminal's slave side through a description of its own,
//   opened non-blocking (an open reaches the same pipe or terminal again), so that
//   neither another writer of the same pipe (standard error redirected into it) nor the
//   flags of the shared description can make a write wait;
// - a socket by sends that do not wait;
// - a regular file or a block device through a process of its own that may wait
//   (output_process.h): a write to it waits for no reader, but may wait in the kernel
//   where no signal reaches it (a frozen file system, a hung mount); the process writes
//   through the same description, since one of its own would have an offset of its own
//   and overwrite what the shared one writes later. Nobody reads such an output at a
//   pace of their own: when it takes nothing, it fails;
// - a memory device (/dev/null, /dev/full) directly: a write to it never waits;
// - anything else (a pseudo-terminal's master side, whose open would make a new terminal
//   that nobody holds; another terminal or device; one that cannot be opened anew)
//   through a thread of its own that may wait (output_thread.h).
class NonBlockingOutput {
 public:
  explicit NonBlockingOutput(int fd);

  // Starts the thread or process of an output written through one.
  Status start();

  // The descriptor that reaches the output.
  int fd() const { return fd_; }
  // What to poll, with no events, for the output's end: its reader leaving, or the
  // process that writes it gone.
  int end_fd() const { return process_ ? process_->end_fd() : fd_; }
  // Once end_fd() reported the end: the failure it is, in words, or nullopt for a reader
  // that left.
  std::optional<std::string> end_failure();
  // Once write_some() failed with `error`: the failure, in words.
  std::string failure(int error);
  // Whether the output taking nothing for a while is a failure of its own (a file that
  // cannot take the bytes), not a reader's choice to read no more for now.
  bool stall_is_failure() const { return way_ == Way::Process; }
  // What to poll for room to write more.
  pollfd room() const;

  // Writes what the output takes now of `bytes` (called once room() was found ready):
  // the count taken, 0 when it takes nothing now, or -1 with errno once it fails (EPIPE:
  // its reader left; ENOSPC, EIO: it takes nothing more; ECHILD: its writing process is
  // gone).
  ssize_t write_some(std::string_view bytes);
  // Whether the last write_some() left a write under way on the output's thread or
  // process: its 0 then means that the write has not ended yet, not that the output had
  // no room.
  bool under_way() const {
    return (thread_ && thread_->under_way()) || (process_ && process_->under_way());
  }

 private:
  enum class Way { OwnDescription, Send, Direct, Thread, Process };

  UniqueFd own_;
  int fd_;
  Way way_ = Way::Thread;
  std::unique_ptr<OutputThread> thread_;
  std::unique_ptr<OutputProcess> process_;
};

// One write(2) of `bytes` to `fd`: the count written, 0 when it took nothing now (it would
// have to wait, or a signal came first), or -1 with errno once it fails.
ssize_t write_now(int fd, std::string_view bytes);

// Whether descriptors `a` and `b` reach one object (2>&1, the same file opened twice, one
// terminal under two names), so that lines written to them interleave unless they are
// written in one order.
bool same_output(int a, int b);

}  // namespace pelmar::core
