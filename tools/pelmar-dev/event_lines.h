#pragma once

#include <string>

#include "progress/progress_event.h"

namespace pelmar::dev {

// One event as the line the page's event channel would carry:
// {"event":"pelmar://progress","payload":{...}} with the payload's members in their
// declared order, no line break.
std::string progress_event_line(const core::ProgressEvent& event);

// Receives the events of one run: every event goes to standard output as one line,
// written at once. A standard output that fails (a full disk, a file size limit, an I/O
// error) takes no more lines: one line on standard error says so, and the run cannot
// succeed, since what it delivers (the share link, the files' events) went nowhere.
class EventLineSink {
 public:
  EventLineSink();

  const core::ProgressSink& sink() const { return sink_; }
  // 0 once the last event written said "done" and every event reached standard output;
  // 1 otherwise.
  int exit_status() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  core::ProgressSink sink_;
};

}  // namespace pelmar::dev
