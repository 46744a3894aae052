#include "base/stderr_line.h"

#include <cstdio>

namespace pelmar::core {

void write_stderr_line(std::string_view line) {
  flockfile(stderr);
  fwrite_unlocked(line.data(), 1, line.size(), stderr);
  fputc_unlocked('\n', stderr);
  fflush_unlocked(stderr);
  funlockfile(stderr);
}

}  // namespace pelmar::core
