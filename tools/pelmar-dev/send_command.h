#pragma once

#include "base/cancel_flag.h"
#include "send_options.h"

namespace pelmar::dev {

// Runs one upload through the real engine and prints its events as lines on standard
// output (event_lines.h); diagnostics go to standard error. Answers the exit status:
// 0 when the run ended "done", 1 when it ended otherwise or could not start.
int run_send_command(const SendOptions& options, const core::CancelFlagPtr& cancel);

}  // namespace pelmar::dev
