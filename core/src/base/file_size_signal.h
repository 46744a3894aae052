#pragma once

namespace pelmar::core {

// Makes a write past the file size limit (RLIMIT_FSIZE, as `ulimit -f` sets it) fail
// with EFBIG, an error like any other that its writer reports in words and recovers
// from, instead of ending the whole program by SIGXFSZ with nothing said and a file cut
// short. Every program of the project calls it first in main, before any thread starts;
// the programs it starts get the signal's default action back (child_process.h).
void ignore_file_size_signal();

}  // namespace pelmar::core
