#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app_context.h"
#include "js_bridge.h"
#include "shell/app_state.h"
#include "web_window.h"
#include "window_host.h"

namespace pelmar::app {

struct DesktopAppOptions {
  // The arguments after the program's name: the links the desktop started it with.
  std::vector<std::string> startup_links;
  bool console_to_stdout = false;
  std::string page_driver;
  // In place of the build's own self-update settings when given.
  std::shared_ptr<const update::SelfUpdate> self_update;
};

// The running program: the window, the page's bridge, the shell's state and the
// program's exits. Main thread; GTK must be initialised.
class DesktopApp {
 public:
  DesktopApp(const AppContext& context, DesktopAppOptions options);
  DesktopApp(const DesktopApp&) = delete;
  DesktopApp& operator=(const DesktopApp&) = delete;

  // Opens the window, sets the shell up and runs the loop; the process ends inside.
  [[noreturn]] void run();

 private:
  void dispatch(std::string_view cmd, std::string args_json, JsBridge::Responder respond);
  // A close of the main window: true holds it back while transfers run.
  bool close_requested();
  // Every exit request, whatever asked for it.
  void exit_requested(int code);
  [[noreturn]] void exit_now(int code);

  const AppContext& context_;
  DesktopAppOptions options_;
  JsBridge bridge_;
  std::shared_ptr<WindowHost> host_;
  std::unique_ptr<WebWindow> window_;
  std::unique_ptr<AppState> state_;
};

}  // namespace pelmar::app
