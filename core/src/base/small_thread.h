#pragma once

#include <pthread.h>

#include <cstddef>
#include <optional>

#include "base/result.h"

namespace pelmar::core {

// Starts `run(arg)` on a thread named `name` (as ps, top and a debugger name it) with a
// stack of `stack_bytes`: the threads that write the program's outputs hold a few lines'
// worth of locals and call nothing deep, and start where a thread with the default stack
// might not. The caller joins it.
Result<pthread_t> start_small_thread(const char* name, std::size_t stack_bytes, void* (*run)(void*),
                                     void* arg);

// Starts `(owner.*Run)()` so, and keeps the thread in `thread` for the owner to join.
template <class Owner, void (Owner::*Run)()>
Status start_small_thread(const char* name, std::size_t stack_bytes, Owner& owner,
                          std::optional<pthread_t>& thread) {
  const Result<pthread_t> started = start_small_thread(
      name, stack_bytes,
      [](void* self) -> void* {
        (static_cast<Owner*>(self)->*Run)();
        return nullptr;
      },
      &owner);
  if (!started) return started.error();
  thread = *started;
  return ok_status();
}

}  // namespace pelmar::core
