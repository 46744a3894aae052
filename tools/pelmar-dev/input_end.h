#pragma once

#include <chrono>

#include "output_writer.h"
#include "shell/task_registry.h"

namespace pelmar::dev {

// What serve does once its input has closed (or its output's reader has left). "No more
// commands": every command read still runs to its real answer, and every task is
// cancelled through its own flag, so it takes its own closing steps (a watch closes its
// session, a transfer keeps what it needs to resume). Whatever still runs after the
// grace has its requests ended at once, and so answers "cancelled". The last stop, past
// which the process ends whatever still runs, is the output writer's.
class InputEnd {
 public:
  static constexpr auto kGrace = std::chrono::seconds(10);

  InputEnd(app::TaskRegistry& tasks, OutputWriter& output) : tasks_(tasks), output_(output) {}

  // The input was seen closed now; a later call, or one after the writer saw the end,
  // keeps the first moment.
  void begin();
  // To be called at least every 100 ms until serve returns; nothing until the end has
  // begun. Cancels every task again each time: a command read before the end may start
  // one later.
  void tick();

 private:
  app::TaskRegistry& tasks_;
  OutputWriter& output_;
};

}  // namespace pelmar::dev
