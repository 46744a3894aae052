#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace pelmar::app {

// The exit code of the restart that follows an installed update; an exit request with it
// is never held back by the running transfers.
inline constexpr int kRestartExitCode = 2147483647;

// What the shell needs of the program that hosts it: the window layer in the desktop
// program, `pelmar-dev serve` on the command line, a recording double in tests.
class ShellHost {
 public:
  virtual ~ShellHost() = default;

  // Sends one event with its payload (compact JSON) to the page.
  virtual void emit_event(std::string_view name, const std::string& payload_json) = 0;
  // Whether a desktop notification should be shown now: a main window exists and is
  // not focused.
  virtual bool wants_notifications() const = 0;
  virtual void notify(std::string_view title, std::string_view body) = 0;
  // The receive links the program was started with, unparsed, in order.
  virtual core::Result<std::vector<std::string>> startup_links() const = 0;
  // Runs `body` on a worker thread and returns at once. The host keeps the thread and
  // joins it once it has finished (at the latest before the host shuts down), so no
  // task outlives the host and finished threads do not pile up. When no thread can be
  // started the body never runs and the start error is answered, for the caller to
  // answer in its place.
  virtual core::Status spawn(std::string label, std::function<void()> body) = 0;
  // Asks the program to exit with `code`, from any thread; returns at once. Held back
  // while transfers run unless the user confirmed or `code` is kRestartExitCode, which
  // starts the program again after it has ended.
  virtual void request_exit(int code) = 0;
  // Whether the main window exists.
  virtual bool has_main_window() const = 0;
  // Shows, un-minimises and focuses the main window, if there is one.
  virtual void present_main_window() = 0;
  // The main window's handle for the desktop portal ("x11:<hex id>"), so choosers open
  // as its children; empty when there is none to give.
  virtual std::string parent_window_handle() const = 0;
};

}  // namespace pelmar::app
