/*
 * Words the two worker errors, for a body that threw and for a thread that never started.
 */
#include "base/task.h"

namespace pelmar::core {

// Label "copy" and what "bad" give "copy task panicked: bad".
CoreError task_panic_error(std::string_view label, std::string_view what) {
  return CoreError::other(std::string(label) + " task panicked: " + std::string(what));
}

CoreError task_start_error(std::string_view label, std::string_view what) {
  return CoreError::other(std::string(label) + " task failed to start: " + std::string(what));
}

}  // namespace pelmar::core
