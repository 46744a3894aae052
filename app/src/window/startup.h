#pragma once

#include <memory>

namespace pelmar::update {
struct SelfUpdate;
}

namespace pelmar::app {

// What test programs change; the program itself keeps the defaults.
struct StartupOptions {
  bool console_to_stdout = false;
  // A script of the page's table loaded into the page after it, to drive it in tests.
  const char* page_driver = "";
  // What self-update reads, in place of the build's own (its endpoint, key and package
  // kind), so a test can take the program through a whole update.
  std::shared_ptr<const update::SelfUpdate> self_update{};
};

// The whole start-up of the desktop program: the writer of its standard error lines
// first (stderr_writer.h), then the release-probe flag (before any display is needed),
// the application context on its own 8 MiB thread, then the window and the event loop,
// which ends the process. Returns only after a successful probe.
// Exit statuses: 0 normal, 1 probe failed, 2 misuse, 101 a failure during start-up.
int run(int argc, char** argv, StartupOptions options);

}  // namespace pelmar::app
