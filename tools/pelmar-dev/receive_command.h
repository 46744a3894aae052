#pragma once

#include "base/cancel_flag.h"
#include "receive_options.h"

namespace pelmar::dev {

// Opens a download of a shared transfer (or takes up one opened before) and runs it
// through the real engine into the destination, printing its events as lines on
// standard output (event_lines.h); a transfer that cannot be opened ends with one
// "error" event. Answers the exit status: 0 when the run ended "done", 1 otherwise.
int run_receive_command(const ReceiveOptions& options, const core::CancelFlagPtr& cancel);

}  // namespace pelmar::dev
