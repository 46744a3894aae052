#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/task.h"
#include "js_bridge.h"
#include "shell/shell_host.h"

namespace pelmar::app {

class WebWindow;

// The shell's host in the desktop program: events go to the page through the bridge,
// window questions are answered on the main thread, and workers are joined as soon as
// they finish, so a program left running for days holds no finished threads.
class WindowHost final : public ShellHost {
 public:
  WindowHost(JsBridge& bridge, std::vector<std::string> startup_links,
             std::function<void(int)> on_exit_request);
  ~WindowHost() override;

  // The main window, or nullptr once it is gone. Main thread.
  void set_window(WebWindow* window);

  void emit_event(std::string_view name, const std::string& payload_json) override;
  bool wants_notifications() const override;
  void notify(std::string_view title, std::string_view body) override;
  core::Result<std::vector<std::string>> startup_links() const override;
  core::Status spawn(std::string label, std::function<void()> body) override;
  void request_exit(int code) override;
  bool has_main_window() const override;
  void present_main_window() override;
  std::string parent_window_handle() const override;

 private:
  // Whether the main window has the focus, asked on the main thread; nullopt when the
  // main thread did not answer within a few seconds.
  std::optional<bool> main_window_focused() const;

  JsBridge& bridge_;
  const std::vector<std::string> startup_links_;
  const std::function<void(int)> on_exit_request_;
  WebWindow* window_ = nullptr;  // main thread only
  std::atomic<bool> has_window_{false};
  mutable std::mutex handle_mu_;
  std::string window_handle_;
  core::JoinSet<void> workers_;
};

}  // namespace pelmar::app
