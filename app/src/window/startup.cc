#include "window/startup.h"

#include <gtk/gtk.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.h"
#include "base/heap_arenas.h"
#include "base/http_client.h"
#include "base/signal_actions.h"
#include "base/standard_descriptors.h"
#include "base/stderr_line.h"
#include "base/stderr_writer.h"
#include "update/release_probe.h"
#include "window/app_context.h"
#include "window/desktop_app.h"

namespace pelmar::app {
namespace {

constexpr std::string_view kReleaseProbeFlag =
    "--pelmar-internal-release-probe-rpm-updater-authority";
constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

[[noreturn]] void fail(int status, std::string_view line) {
  core::write_stderr_line(line);
  std::fflush(nullptr);
  core::flush_stderr_lines();
  std::_Exit(status);
}

struct ContextJob {
  std::optional<AppContext> context;
  std::string failure;
};

// Builds the context on a thread with an 8 MiB stack and waits for it.
AppContext build_context() {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kContextStackBytes);
  ContextJob job;
  pthread_t thread;
  const int err = pthread_create(
      &thread, &attributes,
      [](void* data) -> void* {
        auto* job = static_cast<ContextJob*>(data);
        try {
          job->context = generate_app_context(embedded_asset_table());
        } catch (const std::exception& e) {
          job->failure = e.what();
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attributes);
  if (err != 0) {
    fail(101, "unable to create thread with 8MiB stack: " + std::string(std::strerror(err)));
  }
  pthread_join(thread, nullptr);
  if (!job.context) {
    fail(101, "the generated application context failed during its creation: " + job.failure);
  }
  return *job.context;
}

}  // namespace

// An exception that escaped start-up (a file-system call of the standard library, an
// allocation) would end the process through std::terminate; it is a start-up failure
// like the others.
int run(int argc, char** argv, StartupOptions options) try {
  core::open_standard_descriptors();
  core::set_program_signal_actions();
  core::configure_heap_arenas();
  // The program's own lines, and those of the children it passes on, never wait on a
  // standard error that nobody reads: past a budget they are dropped and counted.
  core::StderrWriter errors(STDERR_FILENO, "pelmar");
  std::optional<core::RouteStderrLines> routed;
  if (errors.start()) routed.emplace(errors);
  // Arguments are compared as raw bytes: they need not be text.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  bool probe = false;
  for (const std::string& arg : args) probe = probe || arg == kReleaseProbeFlag;
  if (probe && args.size() != 1) {
    fail(2, "error: " + std::string(kReleaseProbeFlag) +
                " must be the packaged desktop runtime's only argument");
  }
  if (const auto init = core::http_global_init(); !init) {
    fail(101, "error while building pelmar: " + core::describe_error(init.error()));
  }
  const AppContext context = build_context();

  if (probe) {
    const core::Result<std::string> report = update::run_release_probe();
    if (!report) fail(1, "error: " + report.error().text());
    // Straight to the descriptor, so that a failure is seen: the report is the result.
    if (const core::Status wrote = core::write_all(STDOUT_FILENO, *report + "\n"); !wrote) {
      fail(1, "error: " + core::standard_output_failure(wrote.error().text()));
    }
    return 0;
  }

  if (!gtk_init_check(&argc, &argv)) fail(101, "error while building pelmar: cannot open the display");
  DesktopApp app(context, DesktopAppOptions{.startup_links = std::move(args),
                                            .console_to_stdout = options.console_to_stdout,
                                            .page_driver = options.page_driver,
                                            .self_update = std::move(options.self_update)});
  app.run();
} catch (const std::exception& e) {
  fail(101, "error while building pelmar: " + std::string(e.what()));
} catch (...) {
  fail(101, "error while building pelmar: an unknown failure");
}

}  // namespace pelmar::app
