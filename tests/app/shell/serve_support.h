#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "support/pelmar_dev_process.h"

namespace pelmar::app::testing {

// One figure of /proc/<pid>/status ("Threads", "VmSize" in kB), or -1.
std::int64_t proc_status_figure(pid_t pid, const std::string& name);

// Signs in by e-mail as the application would, to the server that the configuration
// directory `config` names, and saves the sign-in there, where serve finds it. Answers
// the refresh token, or an empty one after recording a test failure.
std::string save_sign_in(const std::filesystem::path& config, std::string_view email,
                         std::string_view password);

// The lines of serve's output up to its end, parsed; those read by `deadline` when it
// comes first.
std::vector<core::Json> lines_to_end(core::testing::PelmarDevProcess& serve,
                                     core::testing::PelmarDevProcess::Clock::time_point deadline);

}  // namespace pelmar::app::testing
