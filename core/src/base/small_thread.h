#pragma once

#include <pthread.h>

#include <cstddef>

#include "base/result.h"

namespace pelmar::core {

// Starts `run(arg)` on a thread named `name` (as ps, top and a debugger name it) with a
// stack of `stack_bytes`: the threads that write the program's outputs hold a few lines'
// worth of locals and call nothing deep, and start where a thread with the default stack
// might not. The caller joins it.
Result<pthread_t> start_small_thread(const char* name, std::size_t stack_bytes, void* (*run)(void*),
                                     void* arg);

}  // namespace pelmar::core
