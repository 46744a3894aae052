#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/unique_fd.h"

namespace pelmar::core {

// The writing thread of an output that no description of the program's own reaches
// without waiting (a pseudo-terminal's master side, a device that an open would make
// anew): it alone waits in write(2), so that the output's writer never does. The writer
// hands it one piece of a line at a time and learns on ready_fd() when that write has
// ended; the process may end while it waits.
class OutputThread {
 public:
  explicit OutputThread(int fd);
  // Ends a write under way (a signal interrupts it) and joins the thread.
  ~OutputThread();
  OutputThread(const OutputThread&) = delete;
  OutputThread& operator=(const OutputThread&) = delete;

  Status start();

  // Readable while no write is under way.
  int ready_fd() const { return ready_.get(); }
  // What the write last handed over took, once it has ended (a count, or -1 with errno,
  // EPIPE for a reader that left), and then writes on with the rest of `bytes`, which
  // begin where that write began; 0 while a write is under way or has just begun. Called
  // by one thread only.
  ssize_t write_some(std::string_view bytes);
  // Whether the last write_some() left a write under way.
  bool under_way() const { return left_under_way_; }

 private:
  void run();
  // Writes `piece`, waiting for room: the count written, or -1 with errno.
  ssize_t write_waiting(std::string_view piece) const;

  const int fd_;
  UniqueFd ready_;  // an eventfd, signalled while no write is under way
  std::atomic<bool> stopping_{false};

  mutable std::mutex mu_;
  std::condition_variable changed_;   // a piece to write, the stop, the thread's return
  std::optional<std::string> piece_;  // handed over, not taken up yet
  bool writing_ = false;              // from the hand-over to the end of its write
  std::optional<ssize_t> wrote_;      // what the last write came to, not collected yet
  int error_ = 0;                     // its errno
  bool returned_ = false;
  bool left_under_way_ = false;  // by write_some()'s caller alone

  std::optional<pthread_t> thread_;
};

}  // namespace pelmar::core
