#pragma once

#include <memory>

#include "progress/progress_event.h"
#include "shell_host.h"

namespace pelmar::app {

inline constexpr std::string_view kProgressEventName = "pelmar://progress";

// The one way a task's progress leaves the process: sends the event to the page as
// "pelmar://progress" and, for a finished upload or download while the user looks
// elsewhere, shows one desktop notification. Never fails its caller.
void emit_progress(ShellHost& host, const core::ProgressEvent& event);

// The sink every task body hands to its engine; it keeps the host alive.
core::ProgressSink make_shell_progress_sink(std::shared_ptr<ShellHost> host);

}  // namespace pelmar::app
