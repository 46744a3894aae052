#pragma once

#include <string_view>

namespace pelmar::core {

// Writes `line` and a line break to standard error while holding the stream's own
// lock, so lines written by concurrent threads never interleave. Failures are dropped:
// a diagnostic must never fail its caller. While lines are routed elsewhere, they go
// there instead.
void write_stderr_line(std::string_view line);

// Lets the lines written so far out before the process ends, as far as their writer
// lets them out without waiting on a reader that takes nothing (stderr_writer.h).
void flush_stderr_lines();

// A program's own writer of standard error, for a program that must never block on it
// and must keep its lines out of those it writes to standard output on the same pipe.
class StderrLines {
 public:
  // `line` without its line break.
  virtual void write_line(std::string_view line) = 0;
  // As flush_stderr_lines(); nothing for a writer that decides itself what goes out
  // before the process ends.
  virtual void flush() {}

 protected:
  ~StderrLines() = default;
};

// Sends every later write_stderr_line to `to` while it lives: set before the threads
// that write start, and reset (to the stream) only once they have all returned.
class RouteStderrLines {
 public:
  explicit RouteStderrLines(StderrLines& to);
  ~RouteStderrLines();
  RouteStderrLines(const RouteStderrLines&) = delete;
  RouteStderrLines& operator=(const RouteStderrLines&) = delete;
};

}  // namespace pelmar::core
