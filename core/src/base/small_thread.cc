/*
 * Creates a thread with a chosen stack size and returns its handle, or a start error carrying the
 * system's text.
 */
#include "base/small_thread.h"

#include "base/error.h"
#include "base/task.h"

namespace pelmar::core {

Result<pthread_t> start_small_thread(const char* name, std::size_t stack_bytes, void* (*run)(void*),
                                     void* arg) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, stack_bytes);
  pthread_t thread;
  const int failed = pthread_create(&thread, &attributes, run, arg);
  pthread_attr_destroy(&attributes);
  // pthread_create returns the error number itself and does not set errno.
  if (failed != 0) return task_start_error(name, os_error_text(failed));
  // Naming is best effort: its result does not affect the running thread.
  pthread_setname_np(thread, name);
  return thread;
}

}  // namespace pelmar::core
