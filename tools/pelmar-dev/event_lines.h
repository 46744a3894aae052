#pragma once

#include <string>

#include "progress/progress_event.h"

namespace pelmar::dev {

// One event as the line the page's event channel would carry:
// {"event":"pelmar://progress","payload":{...}} with the payload's members in their
// declared order, no line break.
std::string progress_event_line(const core::ProgressEvent& event);

// Receives the events of one run: every event goes to standard output as one line,
// flushed at once, and the phase of the last one is kept for the exit status.
class EventLineSink {
 public:
  EventLineSink();

  const core::ProgressSink& sink() const { return sink_; }
  // The phase of the last event written; empty before the first.
  std::string last_phase() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  core::ProgressSink sink_;
};

}  // namespace pelmar::dev
