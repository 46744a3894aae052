#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace pelmar::app {

// Child processes of the shell. Programs are always started from an argument list,
// never through a shell, and inherit no descriptor of this process beyond the standard
// streams (every other one is close-on-exec). A program without "/" in its name is
// looked up on PATH.
//
// None of them shares this process's own streams: a program's standard input is
// /dev/null (this process's input may carry commands), and what it writes to standard
// error comes out as whole lines of this process's own standard error, named after it
// (ChildErrorLines), never inside a line of this process's output. Nor does it inherit
// what this process does with signals: each starts with every signal's default action
// and none blocked.
//
// A program that is waited for leads a process group of its own, so that ending it ends
// whatever it started there too. The waits rely on SIGCHLD's default action in this
// process (core::set_program_signal_actions): ignored, the kernel reaps a child at its
// exit, and the wait fails.

// How long a program that runs with no user to answer it (a desktop tool that registers
// the URL scheme) may take before it is ended.
inline constexpr std::chrono::milliseconds kUnattendedProgramBound = std::chrono::seconds(10);
// The most of a program's standard output that is collected: a dialog's answer that
// names a very large selection fits.
inline constexpr std::size_t kMostProgramOutput = 64 * 1024 * 1024;

// Starts `argv[0]` with exactly these arguments, its standard output on /dev/null, and
// waits for it to exit. Answers the exit status, or 128 + the signal number when a signal
// ended it (the shell's convention). A program that cannot be started is an Io error
// with the system's text, and so is a wait that fails. What it wrote before it exited is
// passed on; a process that it left behind holding its streams is not waited for, and
// what that one writes is lost. A program still running after `bound` is ended with its
// group, a line of this process's standard error says so, naming it, and the answer is
// an error of the same words; without a bound (a dialog that waits for its user) the
// wait lasts as long as the program.
core::Result<int> run_program_and_wait(
    const std::vector<std::string>& argv,
    std::optional<std::chrono::milliseconds> bound = std::nullopt);

struct ProgramOutput {
  int status = 0;      // as run_program_and_wait answers it
  int signal = 0;      // the signal that ended it, or 0 when it exited
  std::string output;  // everything the program wrote to its standard output
};

// The same without a bound, with the program's standard output collected (a dialog's
// answer) up to `most` bytes: a program that writes more is ended with its group, and
// the answer is an error that says so, naming it.
core::Result<ProgramOutput> run_program_for_output(const std::vector<std::string>& argv,
                                                   std::size_t most = kMostProgramOutput);

// Ends every program that a call above still waits for, with its group, and starts no
// more: for a process about to exit, whose dialogs nobody would answer any more (a
// dialog does not end with its parent). Each wait then answers how its program ended.
void end_waited_programs();

// Starts `argv[0]` detached: in a session of its own, its standard streams on
// /dev/null, never waited for (it is not this process's child, so it leaves no zombie
// and may outlive the program). Succeeds once the program is running; a program that
// cannot be started is an Io error with the system's text of that failure.
core::Status start_detached_program(const std::vector<std::string>& argv);

// Marks every descriptor above standard error close-on-exec, so a program this process
// execs keeps only the standard streams. Async-signal-safe (a forked child may call it).
void keep_only_standard_streams_on_exec();

}  // namespace pelmar::app
