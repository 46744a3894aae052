#pragma once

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

// Starts `argv[0]` with exactly these arguments, its standard output on /dev/null, and
// waits for it to exit. Answers the exit status, or 128 + the signal number when a signal
// ended it (the shell's convention). A program that cannot be started is an Io error
// with the system's text. What it wrote before it exited is passed on; a process that it
// left behind holding its streams is not waited for, and what that one writes is lost.
core::Result<int> run_program_and_wait(const std::vector<std::string>& argv);

struct ProgramOutput {
  int status = 0;      // as run_program_and_wait answers it
  std::string output;  // everything the program wrote to its standard output
};

// The same, with the program's standard output collected (a dialog's answer).
core::Result<ProgramOutput> run_program_for_output(const std::vector<std::string>& argv);

// Starts `argv[0]` detached: in a session of its own, its standard streams on
// /dev/null, never waited for (it is not this process's child, so it leaves no zombie
// and may outlive the program). Succeeds once the program is running; a program that
// cannot be started is an Io error with the system's text of that failure.
core::Status start_detached_program(const std::vector<std::string>& argv);

// Marks every descriptor above standard error close-on-exec, so a program this process
// execs keeps only the standard streams. Async-signal-safe (a forked child may call it).
void keep_only_standard_streams_on_exec();

}  // namespace pelmar::app
