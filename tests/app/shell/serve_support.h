#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"
#include "support/pelmar_dev_process.h"

namespace pelmar::app::testing {

// One figure of /proc/<pid>/status ("Threads", "VmSize" in kB), or -1.
std::int64_t proc_status_figure(pid_t pid, const std::string& name);

// The lines of serve's output up to its end, parsed; those read by `deadline` when it
// comes first.
std::vector<core::Json> lines_to_end(core::testing::PelmarDevProcess& serve,
                                     core::testing::PelmarDevProcess::Clock::time_point deadline);

}  // namespace pelmar::app::testing
