#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <stop_token>
#include <thread>

#include "base/unique_fd.h"

namespace pelmar::core::testing {

// How long threads were kept waiting while runnable, for a processor that ran something
// else. A test of a promise on the clock reads it to tell a program that missed its time
// from a machine that did not run it.
class RunnableWait {
 public:
  // Every thread of process `pid`, or only its thread `tid`. The process is held by its
  // /proc directory: once it is reaped nothing more is read, even if its pid is reused.
  explicit RunnableWait(pid_t pid, std::optional<pid_t> tid = std::nullopt);

  // The longest that one thread was kept waiting since the previous sample; a thread
  // first seen counts from here. The kernel adds a wait to its count
  // (/proc/<pid>/task/<tid>/schedstat) only once it ends, and a thread may end right after
  // it: one that was runnable at both samples (other than the calling thread) also counts
  // the part of the time between them that it did not run. Without the count (a kernel
  // built without it) nothing ever waited.
  std::chrono::nanoseconds sample();

 private:
  struct Seen {
    std::uint64_t ran = 0;     // ns on a processor, as the kernel counts it
    std::uint64_t waited = 0;  // ns runnable but waiting, as the kernel counts it
    bool runnable = false;     // state R: running or waiting to
  };
  // The thread as it is now, if it is still there.
  std::optional<Seen> read(pid_t tid) const;
  // How long the thread waited since its last sample, which is replaced by this one.
  std::uint64_t waited_since(pid_t tid, std::uint64_t stretch);

  UniqueFd process_;
  std::optional<pid_t> only_;
  std::map<pid_t, Seen> seen_;
  std::optional<std::chrono::steady_clock::time_point> sampled_;
};

// How long the machine kept a process, or the thread that made this, from running, added
// up from a point on: a thread of its own samples both (RunnableWait) every 10 ms, and each
// stretch between two samples counts the longest wait of one thread in it, the sampler's
// own included (a wait that kept it from sampling).
class KeptWaiting {
 public:
  using Clock = std::chrono::steady_clock;

  // Process `pid`, held from now (while it surely runs), and the calling thread.
  explicit KeptWaiting(pid_t pid);
  ~KeptWaiting();
  KeptWaiting(const KeptWaiting&) = delete;
  KeptWaiting& operator=(const KeptWaiting&) = delete;

  // Counting begins at `from` (once).
  void count_from(Clock::time_point from);
  // Added up so far.
  std::chrono::nanoseconds total() const { return std::chrono::nanoseconds(total_.load()); }

 private:
  void sample_until(const std::stop_token& stop);

  RunnableWait process_;
  RunnableWait caller_;
  std::atomic<Clock::rep> from_{Clock::time_point::max().time_since_epoch().count()};
  std::atomic<std::chrono::nanoseconds::rep> total_{0};
  std::jthread sampler_;
};

}  // namespace pelmar::core::testing
