#pragma once

namespace pelmar::core {

// The signal actions that every program of the project sets first in main, before any
// thread starts, whatever its parent left it (an ignored signal stays ignored across
// exec); the programs it starts get every signal's default action back
// (child_process.h).
//
// SIGXFSZ is ignored: a write past the file size limit (RLIMIT_FSIZE, as `ulimit -f`
// sets it) then fails with EFBIG, an error like any other that its writer reports in
// words and recovers from, instead of ending the whole program with nothing said and a
// file cut short.
//
// SIGCHLD gets its default action: ignored (or with SA_NOCLDWAIT), the kernel would reap
// each child at its exit, so that no wait could learn how a dialog or a desktop tool
// ended, nor that it has (the wait fails with ECHILD).
void set_program_signal_actions();

}  // namespace pelmar::core
