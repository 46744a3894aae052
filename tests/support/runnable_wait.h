#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>

#include "base/unique_fd.h"

namespace pelmar::core::testing {

// How long threads were kept waiting while runnable, for a processor that ran something
// else: the kernel's own count (the second figure of /proc/<pid>/task/<tid>/schedstat). A
// test of a promise on the clock reads it to tell a program that missed its time from a
// machine that did not run it. Without the count (a kernel built without it) nothing
// ever waited.
class RunnableWait {
 public:
  // Every thread of process `pid`, or only its thread `tid`. The process is held by its
  // /proc directory: once it is reaped nothing more is read, even if its pid is reused.
  explicit RunnableWait(pid_t pid, std::optional<pid_t> tid = std::nullopt);

  // The longest that one thread waited since the previous sample; a thread first seen
  // counts from here. What a thread waits after its last sample, before it ends, goes
  // uncounted.
  std::chrono::nanoseconds sample();

 private:
  // The thread's count, and how much it grew since the last one read.
  std::uint64_t grown(pid_t tid);

  UniqueFd process_;
  std::optional<pid_t> only_;
  std::map<pid_t, std::uint64_t> counts_;
};

}  // namespace pelmar::core::testing
