#pragma once

#include <mutex>
#include <vector>

#include "progress/progress_event.h"

namespace pelmar::core::testing {

// Every event a task published, in arrival order.
class EventLog {
 public:
  ProgressSink sink();
  std::vector<ProgressEvent> events() const;
  // The last event (the terminal one once the run returned).
  ProgressEvent last() const;

 private:
  mutable std::mutex mu_;
  std::vector<ProgressEvent> events_;
};

}  // namespace pelmar::core::testing
