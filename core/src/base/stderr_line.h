#pragma once

#include <string_view>

namespace pelmar::core {

// Writes `line` and a line break to standard error while holding the stream's own
// lock, so lines written by concurrent threads never interleave. Failures are dropped:
// a diagnostic must never fail its caller.
void write_stderr_line(std::string_view line);

}  // namespace pelmar::core
