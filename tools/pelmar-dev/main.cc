// pelmar-dev: a command-line driver over the transfer core, for end-to-end tests,
// benchmarks and demos.
//
//   pelmar-dev --version
//   pelmar-dev send --server URL --config-dir DIR [--email E --password P] JOB_FILE|-
//   pelmar-dev receive --server URL --config-dir DIR --dest DIR [--password P]
//                      [--email E --password-file FILE] SLUG|LINK|--download-id ID
//   pelmar-dev serve [--config-dir DIR] [--register-scheme] [--max-line-bytes N] [LINK...]
//   pelmar-dev [COMMAND] --help
//
// `send` runs one upload, `receive` one download of a shared transfer; standard output
// carries only their progress events, one JSON line each. SIGINT or SIGTERM cancel the
// run. Exit status: 0 done, 1 error, cancelled or a standard output that failed (said in
// one line on standard error), 2 misuse. `serve` answers the application's page commands
// given as JSON lines on standard input (serve_command.h). --help or -h print the usage
// (usage.h) on standard output; a misuse gets its reason and the usage on standard error.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "base/heap_arenas.h"
#include "base/http_client.h"
#include "base/signal_actions.h"
#include "base/standard_descriptors.h"
#include "base/stderr_line.h"
#include "receive_command.h"
#include "receive_options.h"
#include "send_command.h"
#include "send_options.h"
#include "serve_command.h"
#include "stop_signals.h"
#include "usage.h"

namespace {

// `text` on standard output: 0, or 1 with a line that says why it could not be written.
int print(const std::string& text) {
  const pelmar::core::Status wrote = pelmar::core::write_all(STDOUT_FILENO, text);
  if (wrote) return 0;
  pelmar::core::write_stderr_line("pelmar-dev: " +
                                  pelmar::core::standard_output_failure(wrote.error().text()));
  return 1;
}

// The usage asked for, on standard output.
int print_help(std::string_view command) { return print(pelmar::dev::command_help(command)); }

// A misuse of `command` (empty: of pelmar-dev itself): the reason, then the usage.
int misuse(std::string_view command, const std::string& reason) {
  const std::string usage =
      command.empty() ? pelmar::dev::program_usage() : pelmar::dev::command_usage(command);
  std::fprintf(stderr, "pelmar-dev: %s\n%s", reason.c_str(), usage.c_str());
  return 2;
}

// Reads a subcommand's options and runs it with SIGINT and SIGTERM as its cancel
// request.
template <class Parse, class Run>
int run_command(std::string_view command, const std::vector<std::string>& args, Parse parse,
                Run run) {
  const auto options = parse(args);
  if (!options) return misuse(command, options.error().text());
  if (options->help) return print_help(command);
  auto cancel = pelmar::core::make_cancel_flag();
  // Before the engine starts its workers, so they inherit the blocked signals.
  pelmar::dev::StopSignals stop_signals(cancel);
  return run(*options, cancel);
}

}  // namespace

int main(int argc, char** argv) {
  const pelmar::core::ClosedStandardDescriptors closed = pelmar::core::open_standard_descriptors();
  pelmar::core::set_program_signal_actions();
  pelmar::core::configure_heap_arenas();
  if (const auto init = pelmar::core::http_global_init(); !init) {
    std::fprintf(stderr, "pelmar-dev: %s\n", pelmar::core::describe_error(init.error()).c_str());
    return 1;
  }
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    std::fputs(pelmar::dev::program_usage().c_str(), stderr);
    return 2;
  }
  const std::string& command = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (command == "--help" || command == "-h") return print_help("");
  if (command == "--version" || command == "version") {
    if (!rest.empty()) return misuse("", command + " takes no arguments");
    return print("pelmar-dev " + std::string(PELMAR_VERSION) + "\n");
  }
  if (command == "send") {
    return run_command(command, rest, pelmar::dev::parse_send_options,
                       pelmar::dev::run_send_command);
  }
  if (command == "receive") {
    return run_command(command, rest, pelmar::dev::parse_receive_options,
                       pelmar::dev::run_receive_command);
  }
  if (command == "serve") {
    const auto options = pelmar::dev::parse_serve_options(rest);
    if (!options) return misuse(command, options.error().text());
    if (options->help) return print_help(command);
    if (closed.output) {
      std::fputs("pelmar-dev: serve answers on its standard output, which is closed\n", stderr);
      return 2;
    }
    return pelmar::dev::run_serve_command(*options, STDIN_FILENO);
  }
  return misuse("", "unknown command: " + command);
}
