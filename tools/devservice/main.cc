// devservice: the local transfer service and object storage on loopback, for tests,
// benchmarks and `make run`. Its first line on stdout is "listening on
// http://127.0.0.1:PORT"; SIGINT or SIGTERM stop it. With --exit-with-parent it also
// stops when the thread that started it ends, so a test that crashes leaves no service
// behind holding its output open.
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/signal_actions.h"
#include "base/standard_descriptors.h"
#include "devservice.h"

namespace {

constexpr const char* kUsage =
    "usage: devservice [--port PORT] [--data-dir DIR] [--exit-with-parent]\n"
    "                  [service flags, see service_flags.h]\n";

struct Options {
  pelmar::devservice::DevServiceOptions service;
  bool exit_with_parent = false;
};

std::optional<Options> parse_options(int argc, char** argv) {
  Options parsed;
  pelmar::devservice::DevServiceOptions& options = parsed.service;
  std::vector<std::string> service_flags;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--exit-with-parent") {
      parsed.exit_with_parent = true;
      continue;
    }
    if (arg != "--port" && arg != "--data-dir") {
      service_flags.emplace_back(arg);
      continue;
    }
    if (i + 1 >= argc) return std::nullopt;
    const std::string_view value = argv[++i];
    if (arg == "--port") {
      const auto [end, ec] =
          std::from_chars(value.data(), value.data() + value.size(), options.port);
      if (ec != std::errc() || end != value.data() + value.size() || options.port < 0 ||
          options.port > 65535) {
        return std::nullopt;
      }
    } else {
      options.data_dir = value;
    }
  }
  auto service = pelmar::devservice::parse_service_flags(service_flags);
  if (!service) {
    std::fprintf(stderr, "devservice: %s\n", service.error().text().c_str());
    return std::nullopt;
  }
  options.service = std::move(service).value();
  return parsed;
}

}  // namespace

int main(int argc, char** argv) {
  pelmar::core::open_standard_descriptors();
  pelmar::core::set_program_signal_actions();
  const auto options = parse_options(argc, argv);
  if (!options) {
    std::fputs(kUsage, stderr);
    return 2;
  }

  // The stop signals are taken by one waiting thread, never by a handler, so stopping
  // needs no global state. They are blocked before any thread starts so that every
  // thread inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  if (options->exit_with_parent) {
    const pid_t parent = getppid();
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) return 1;  // it ended before the request took hold
  }

  pelmar::devservice::DevService service(options->service);
  std::string error;
  const auto port = service.bind(error);
  if (!port) {
    std::fprintf(stderr, "devservice: %s\n", error.c_str());
    return 1;
  }
  std::printf("listening on http://127.0.0.1:%d\n", *port);
  std::fflush(stdout);

  std::jthread stopper([&] {
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    service.stop();
  });
  const bool served = service.serve();
  // Serving can also end by itself (a failed listening socket): wake the waiter.
  pthread_kill(stopper.native_handle(), SIGTERM);
  return served ? 0 : 1;
}
