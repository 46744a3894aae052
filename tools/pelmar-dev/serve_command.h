#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace pelmar::dev {

// The arguments of `pelmar-dev serve`.
struct ServeOptions {
  // The configuration directory; the application's own when not given.
  std::optional<std::filesystem::path> config_dir;
  // Register the program's URL scheme with the desktop, as the application does.
  bool register_scheme = false;
  // The receive links the "program" was started with, unparsed.
  std::vector<std::string> links;
  // The longest request line served (64 MiB; tests set less).
  std::size_t max_line_bytes = 64 * 1024 * 1024;
  // Only the usage was asked for (--help); nothing else is set.
  bool help = false;
};

// Reads `[--config-dir DIR] [--register-scheme] [--max-line-bytes N] [LINK...]`; Other with the
// reason when the arguments are unusable.
core::Result<ServeOptions> parse_serve_options(const std::vector<std::string>& args);

// Runs the application's real command dispatcher over lines: each line of `input_fd` is
// one request {"id":..., "cmd":"name", "args":{...}}, answered by one line
// {"id":...,"ok":answer} or {"id":...,"error":"text"}, the id as written in the request
// (null for a line that is not a request, or one longer than the line cap, which is
// refused and skipped); every page event is a line {"event":name,"payload":{...}}.
// Standard output carries nothing else, one whole line at a time. The input is read on
// while commands run: at most 32 commands that may wait on I/O run at once and the
// later ones wait their turn, while the commands that answer at once (`cancel_task`,
// `get_config` and the synchronous ones) are served as soon as they are read. A command
// that changes the account (sign-in, sign-out, the server) starts once every command
// read before it has answered, and the commands read after it (all but `cancel_task`,
// which never waits) once it has answered (command_queue.h).
// The end of the input (or its writer hanging up, whatever lines it left unread), a
// reader of the output that goes away, and an exit a command asks for (the restart after
// an update) mean no more commands: every command read is answered as it comes out and
// every task is cancelled to end as a cancel ends it (input_end.h). One writer owns the
// output and serve's own standard error lines (output_writer.h): the other threads hand it
// whole lines, up to a budget, no write of it ever waits for a reader, standard error
// never holds an answer, and the reading thread goes on with the end's steps while it
// waits for room. 10 s after the end
// whatever still runs has its requests ended, and so answers "cancelled"; 13 s after it
// the writer answers "cancelled" whatever is still owed, right after the line it is
// writing, writes what waits while the reader takes it, and ends the process, as after a
// kill, once all is out or 1.5 s later at most, whatever the reader of the output does.
// Answers the exit status: 0, the status of the exit a command asked for, or 1 when the
// application state cannot be built or the output failed (not by its reader leaving: a
// failed write, its writing process lost, or a file that took nothing at the end, with
// answers left unwritten).
int run_serve_command(const ServeOptions& options, int input_fd);

}  // namespace pelmar::dev
