#include "desktop_app.h"

#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <utility>
#include <vector>

#include "base/stderr_line.h"
#include "color_scheme.h"
#include "shell/app_identity.h"
#include "shell/app_setup.h"
#include "shell/child_process.h"
#include "shell/dispatcher.h"
#include "shell/opened_links.h"
#include "shell/user_dirs.h"

namespace pelmar::app {
namespace {

// The program's data directory; the web view keeps local storage there.
std::filesystem::path data_dir() {
  const auto base = user_base_dir("XDG_DATA_HOME", ".local/share");
  return (base ? *base : std::filesystem::temp_directory_path()) / std::string(kAppIdentifier);
}

// The executable to start again after an update: the AppImage when we run from one.
std::string restart_target() {
  const char* appimage = std::getenv("APPIMAGE");
  if (appimage != nullptr && appimage[0] == '/') return appimage;
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string() : self.string();
}

// The deep-link component: on Linux it reports the start-up links while the program is
// being built, before any listener exists, and nothing afterwards (every opened link
// starts a process of its own). The listener stays installed for any later report.
class OpenedLinkReports {
 public:
  void listen(std::function<void(std::string_view)> listener) { listener_ = std::move(listener); }
  void report(std::string_view payload_json) {
    if (listener_) listener_(payload_json);
  }

 private:
  std::function<void(std::string_view)> listener_;
};

OpenedLinkReports& opened_link_reports() {
  static OpenedLinkReports reports;
  return reports;
}

}  // namespace

DesktopApp::DesktopApp(const AppContext& context, DesktopAppOptions options)
    : context_(context),
      options_(std::move(options)),
      bridge_([this](std::string_view cmd, std::string args, JsBridge::Responder respond) {
        dispatch(cmd, std::move(args), std::move(respond));
      }) {
  core::Json links = core::Json::array();
  for (const std::string& link : options_.startup_links) links.push_back(link);
  opened_link_reports().report(core::write_json(links, core::JsonStyle::Compact));
}

void DesktopApp::run() {
  follow_desktop_color_scheme();
  host_ = std::make_shared<WindowHost>(bridge_, options_.startup_links,
                                       [this](int code) { exit_requested(code); });
  window_ = std::make_unique<WebWindow>(
      context_, bridge_,
      WebWindowOptions{.data_dir = data_dir(),
                       .console_to_stdout = options_.console_to_stdout,
                       .page_driver = options_.page_driver,
                       .close_requested = [this] { return close_requested(); },
                       .destroyed =
                           [this] {
                             host_->set_window(nullptr);
                             // The last window is gone: that asks the program to exit.
                             exit_requested(0);
                           }});
  host_->set_window(window_.get());

  // Set up on the main thread before the loop runs, so no command is served before.
  core::Result<std::unique_ptr<AppState>> state = setup_app(host_);
  if (!state) {
    core::write_stderr_line("error while building pelmar: " + core::describe_error(state.error()));
    exit_now(101);
  }
  state_ = std::move(state).value();
  if (options_.self_update) state_->self_update = options_.self_update;
  update::remove_update_leftovers(*state_->self_update);
  opened_link_reports().listen(
      [host = host_](std::string_view payload) { handle_opened_link(*host, payload); });
  gtk_main();
  exit_now(0);
}

void DesktopApp::dispatch(std::string_view cmd, std::string args_json, JsBridge::Responder respond) {
  if (!dispatch_command(*state_, cmd, std::move(args_json), respond)) {
    respond(command_not_found(cmd));
  }
}

bool DesktopApp::close_requested() {
  if (state_ == nullptr || state_->tasks->count() == 0) return false;
  // With the window there to ask over, the question decides; the close is held back.
  return !state_->exit_confirmation.request(*host_);
}

void DesktopApp::exit_requested(int code) {
  if (state_ == nullptr || state_->exit_confirmation.exit_passes(code, *state_->tasks)) exit_now(code);
  // Held back: the user is asked, unless there is no window to ask over.
  if (state_->exit_confirmation.request(*host_)) exit_now(code);
}

void DesktopApp::exit_now(int code) {
  std::fflush(nullptr);
  core::flush_stderr_lines();
  if (code == kRestartExitCode) {
    const std::string target = restart_target();
    keep_only_standard_streams_on_exec();
    if (!target.empty()) {
      // The updated program starts as this one was started: the same arguments.
      std::vector<char*> argv{const_cast<char*>(target.c_str())};
      for (std::string& arg : options_.startup_links) argv.push_back(arg.data());
      argv.push_back(nullptr);
      execv(target.c_str(), argv.data());
    }
    core::write_stderr_line("[pelmar] could not start the updated program");
    core::flush_stderr_lines();
    _exit(1);
  }
  // Running transfers end with the process; their state on disk is made to survive that.
  _exit(code);
}

}  // namespace pelmar::app
