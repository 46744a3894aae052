// pelmar-dev: a command-line driver over the transfer core, for end-to-end tests,
// benchmarks and demos.
//
//   pelmar-dev --version
//   pelmar-dev send --server URL --config-dir DIR [--email E --password P] JOB_JSON|-
//
// `send` runs one upload; standard output carries only its progress events, one JSON
// line each. Exit status: 0 done, 1 error or cancelled, 2 misuse.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http_client.h"
#include "send_command.h"
#include "send_options.h"
#include "stop_signals.h"

namespace {

constexpr const char* kUsage =
    "usage: pelmar-dev --version\n"
    "       pelmar-dev send --server URL --config-dir DIR [--email E --password P] "
    "JOB_JSON|-\n";

int send(const std::vector<std::string>& args) {
  const auto options = pelmar::dev::parse_send_options(args);
  if (!options) {
    std::fprintf(stderr, "pelmar-dev: %s\n%s", options.error().text().c_str(), kUsage);
    return 2;
  }
  auto cancel = pelmar::core::make_cancel_flag();
  // Before the engine starts its workers, so they inherit the blocked signals.
  pelmar::dev::StopSignals stop_signals(cancel);
  return pelmar::dev::run_send_command(*options, cancel);
}

}  // namespace

int main(int argc, char** argv) {
  if (const auto init = pelmar::core::http_global_init(); !init) {
    std::fprintf(stderr, "pelmar-dev: %s\n", pelmar::core::describe_error(init.error()).c_str());
    return 1;
  }
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && (args[0] == "--version" || args[0] == "version")) {
    std::printf("pelmar-dev %s\n", PELMAR_VERSION);
    return 0;
  }
  if (!args.empty() && args[0] == "send") {
    return send(std::vector<std::string>(args.begin() + 1, args.end()));
  }
  std::fputs(kUsage, stderr);
  return args.empty() ? 0 : 2;
}
