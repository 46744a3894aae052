#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/task.h"
#include "output_writer.h"
#include "shell/shell_host.h"

namespace pelmar::dev {

// `pelmar-dev serve`'s host for the shell: events and answers become lines of standard
// output, handed to its one writer (output_writer.h); there is no window, so nothing is
// notified.
class LineHost final : public app::ShellHost {
 public:
  // Writes to `output_fd`, its own diagnostics to `error_fd`; `input_fd` is serve's
  // input, whose writer hanging up begins the end.
  LineHost(std::vector<std::string> links, int output_fd, int error_fd, int input_fd);

  OutputWriter& output() { return output_; }

  void emit_event(std::string_view name, const std::string& payload_json) override;
  bool wants_notifications() const override { return false; }
  void notify(std::string_view, std::string_view) override {}
  core::Result<std::vector<std::string>> startup_links() const override { return links_; }
  core::Status spawn(std::string label, std::function<void()> body) override;
  // No window and no confirmation on the command line: no more commands are read, and
  // the process ends with `code` as at the end of its input, so that the command that
  // asked is answered first.
  void request_exit(int code) override { output_.request_exit(code); }
  bool has_main_window() const override { return false; }
  void present_main_window() override {}
  std::string parent_window_handle() const override { return {}; }

  // Whether every worker has returned; joins those that have.
  bool workers_done();

 private:
  const std::vector<std::string> links_;
  OutputWriter output_;
  core::JoinSet<void> workers_;  // after output_: joined before the writer stops
  // Joins each worker as it ends, so that finished workers never wait for the next
  // command to be reaped (a machine that starves them would pile them up), and no worker
  // reaps itself: a command's end may start the next command on its thread. Without
  // it (no thread could start), each spawn reaps.
  std::optional<std::jthread> reaper_;  // last: stopped before the workers are joined
};

}  // namespace pelmar::dev
