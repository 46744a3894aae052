#pragma once

#include <pthread.h>

namespace pelmar::core::testing {

// While alive, no new thread of this process can start: the default stack of a new
// thread is made larger than the address space, so pthread_create fails exactly as it
// does when the address space is exhausted. Threads that ask for a stack size of their
// own are not affected; std::thread never does.
class ScopedThreadStartFailure {
 public:
  ScopedThreadStartFailure();
  ~ScopedThreadStartFailure();
  ScopedThreadStartFailure(const ScopedThreadStartFailure&) = delete;
  ScopedThreadStartFailure& operator=(const ScopedThreadStartFailure&) = delete;

 private:
  pthread_attr_t saved_{};
};

}  // namespace pelmar::core::testing
