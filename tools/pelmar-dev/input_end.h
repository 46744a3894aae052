#pragma once

#include <chrono>
#include <optional>

#include "line_host.h"
#include "shell/task_registry.h"

namespace pelmar::dev {

// What serve does once its input has closed. "No more commands": every command read
// still runs to its real answer, and every task is cancelled through its own flag, so
// it takes its own closing steps (a watch closes its session, a transfer keeps what it
// needs to resume). Whatever still runs after the grace has its requests ended at once,
// and so answers "cancelled"; whatever still runs after the last stop (a wait that no
// request ends) is answered "cancelled" and the process ends, as after a kill.
class InputEnd {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kGrace = std::chrono::seconds(10);
  static constexpr auto kLastStop = std::chrono::seconds(13);

  InputEnd(app::TaskRegistry& tasks, LineHost& host) : tasks_(tasks), host_(host) {}

  // The input was seen closed now; a later call keeps the first moment.
  void begin();
  bool begun() const { return closed_at_.has_value(); }
  // Once begun, to be called at least every 100 ms until serve returns. Cancels every
  // task again each time: a command read before the end may start one later.
  void tick();

 private:
  app::TaskRegistry& tasks_;
  LineHost& host_;
  std::optional<Clock::time_point> closed_at_;
};

}  // namespace pelmar::dev
