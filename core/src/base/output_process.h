#pragma once

#include <poll.h>
#include <sys/types.h>

#include <string_view>

#include "base/result.h"
#include "base/unique_fd.h"

namespace pelmar::core {

// The writing process of an output whose write may wait in the kernel where no signal
// reaches it (a regular file on a frozen file system or a hung mount, a block device):
// it alone writes to the output, through the very description the program was given, so
// that neither the output's writer nor the program's end waits for such a write. A thread
// would not do: a process has ended only once every thread of it has left the kernel. The
// writer hands it one piece of a line at a time and learns on room() when that write has
// ended. It dies with the program: a write under way then is dropped, as the kernel lets
// it.
class OutputProcess {
 public:
  explicit OutputProcess(int fd) : fd_(fd) {}
  // Kills it; reaps it unless a write holds it in the kernel (its parent's exit then
  // leaves it to init).
  ~OutputProcess();
  OutputProcess(const OutputProcess&) = delete;
  OutputProcess& operator=(const OutputProcess&) = delete;

  // Forks it, from a thread that lives as long as the program: the child dies with that
  // thread.
  Status start();

  // Ready while no write is under way, or once the one under way has ended.
  pollfd room() const;
  // As OutputThread::write_some: what the write last handed over took, once it has ended
  // (a count, or -1 with errno; EIO once the process is gone), and then writes on with
  // the rest of `bytes`; 0 while a write is under way. Called by one thread only.
  ssize_t write_some(std::string_view bytes);
  // Whether the last write_some() left a write under way.
  bool under_way() const { return writing_; }

 private:
  const int fd_;
  UniqueFd channel_;  // the program's end of the socket pair
  pid_t pid_ = -1;
  bool writing_ = false;
};

}  // namespace pelmar::core
