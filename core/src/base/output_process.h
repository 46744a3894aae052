#pragma once

#include <poll.h>
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/unique_fd.h"

namespace pelmar::core {

// The writing process of an output whose write may wait in the kernel where no signal
// reaches it (a regular file on a frozen file system or a hung mount, a block device):
// it alone writes to the output, through the very description the program was given, so
// that neither the output's writer nor the program's end waits for such a write. A thread
// would not do:
// a process has ended only once every thread of it has left the kernel. The writer hands
// it what it takes up at once, whole lines, and the process writes them in one write(2),
// so that another program appending to the same file never lands inside a line, however
// long. It names itself after the program ("pelmar-dev: output"), so that ps and pidof
// tell it from the program. It dies with the program: a write under way then is dropped,
// as the kernel lets it.
class OutputProcess {
 public:
  explicit OutputProcess(int fd) : fd_(fd) {}
  // Kills it; reaps it unless a write holds it in the kernel (its parent's exit then
  // leaves it to init).
  ~OutputProcess();
  OutputProcess(const OutputProcess&) = delete;
  OutputProcess& operator=(const OutputProcess&) = delete;

  // Forks it, from the thread that lives as long as the program: the child dies with that
  // thread.
  Status start();

  // Hangs up (polled with no events) once the process has gone, and only then.
  int end_fd() const { return channel_.get(); }
  // Ready while nothing is handed over, while the process can take more of what is being
  // handed over, and once the write of it has ended.
  pollfd room() const;
  // As OutputThread::write_some: what the write last handed over took, once it has ended
  // (a count, or -1 with errno), and then hands over the rest of `bytes` to be written at
  // once; 0 while a hand-over or its write is under way. Once the process is gone, -1 with
  // errno ECHILD: nothing more is written. Called by one thread only.
  ssize_t write_some(std::string_view bytes);
  // Whether the last write_some() left a hand-over or its write under way.
  bool under_way() const { return handing_.has_value(); }
  // Once write_some() found the process gone, or end_fd() hung up: how it ended, in words.
  // Reaps it.
  std::string loss();

 private:
  // Hands over what the process can take now of `bytes`, the hand-over's whole; false once
  // the process is gone.
  bool hand_over(std::string_view bytes);

  const int fd_;
  UniqueFd channel_;  // the program's end of the socket pair
  pid_t pid_ = -1;
  // Of the bytes being handed over (their count): how many the process has been sent.
  std::optional<std::size_t> handing_;
  std::size_t sent_ = 0;
  std::optional<std::string> loss_;  // once reaped
};

}  // namespace pelmar::core
