#pragma once

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/task.h"
#include "shell/app_state.h"
#include "shell/command_answer.h"
#include "shell/shell_host.h"
#include "support/devservice_admin.h"
#include "support/devservice_process.h"
#include "support/memory_credential_store.h"
#include "support/temp_dir.h"

namespace pelmar::app::testing {

// A host that records what the shell sends out and runs spawned bodies on joined
// threads. Waits are on conditions, never on time.
class RecordingShellHost final : public ShellHost {
 public:
  struct Event {
    std::string name;
    std::string payload;  // compact JSON as emitted
  };
  struct Notice {
    std::string title;
    std::string body;
  };

  ~RecordingShellHost() override;

  void emit_event(std::string_view name, const std::string& payload_json) override;
  bool wants_notifications() const override;
  void notify(std::string_view title, std::string_view body) override;
  core::Result<std::vector<std::string>> startup_links() const override;
  core::Status spawn(std::string label, std::function<void()> body) override;
  void request_exit(int code) override;
  bool has_main_window() const override { return false; }
  void present_main_window() override {}
  std::string parent_window_handle() const override { return {}; }

  void set_wants_notifications(bool wants);
  void set_startup_links(core::Result<std::vector<std::string>> links);

  std::vector<Event> events() const;
  std::vector<Notice> notices() const;
  // The codes of the exit requests so far, in order.
  std::vector<int> exit_requests() const;
  // The payloads of the "pelmar://progress" events so far, parsed, in order.
  std::vector<core::Json> progress_payloads() const;
  // Blocks until a "pelmar://progress" event whose payload satisfies `match` has been
  // emitted (also one emitted before the call) and answers it; nullopt only when none
  // came within a minute, which the caller should treat as a failure.
  std::optional<core::Json> wait_for_progress(const std::function<bool(const core::Json&)>& match);
  // The terminal event ("done", "cancelled" or "error") of a task.
  std::optional<core::Json> wait_for_terminal(std::string_view task_id);
  // Joins every spawned body; later spawns are still accepted.
  void join_workers();

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Event> events_;
  std::vector<Notice> notices_;
  std::vector<int> exit_requests_;
  bool wants_notifications_ = false;
  core::Result<std::vector<std::string>> startup_links_ = std::vector<std::string>{};
  core::JoinSet<void> workers_;
};

// Whether a progress payload ends its task ("done", "cancelled" or "error").
bool is_terminal_event(const core::Json& payload);

// A command's answer as JSON; an error answer fails the test and gives null.
core::Json json_of(const CommandAnswer& answer);

struct ShellRigOptions {
  // Start the development service and point the configuration at it.
  bool with_service = true;
  // Extra flags for the service (for instance {"--account", "a@example.com:pw"}).
  std::vector<std::string> service_args;
  // The client's clock; the system clock when not given.
  std::shared_ptr<core::Clock> clock = nullptr;
};

// A shell as the program builds it, over a private configuration directory, a
// credential store in memory and (by default) the development service; commands are
// dispatched for real through the recording host.
class ShellRig {
 public:
  // nullptr, after adding a test failure, when the rig cannot be built.
  static std::unique_ptr<ShellRig> start(ShellRigOptions options = {});
  // The same without the service (the client keeps the default server address).
  static std::unique_ptr<ShellRig> start_offline();
  ~ShellRig();

  AppState& state() { return *state_; }
  RecordingShellHost& host() { return *host_; }
  core::testing::MemoryCredentialStore& credentials() { return *credentials_; }
  const std::filesystem::path& config_dir() const { return config_dir_.path(); }
  // The service's origin; empty without the service.
  std::string server_url() const;
  // The service's admin API; only with the service.
  const core::testing::DevServiceAdmin& admin() const { return *admin_; }

  // Dispatches one command and waits for its answer ("Command {} not found" for a name
  // the dispatcher does not know); a command left without an answer for a minute fails
  // the test.
  CommandAnswer call(std::string_view name, std::string args_json = "{}");
  // Signs the client in as a seeded account of the service.
  core::Status sign_in(std::string_view email, std::string_view password);

 private:
  ShellRig() = default;

  core::testing::TempDir config_dir_;
  std::unique_ptr<core::testing::DevServiceProcess> service_;
  std::optional<core::testing::DevServiceAdmin> admin_;
  std::shared_ptr<core::testing::MemoryCredentialStore> credentials_;
  std::shared_ptr<RecordingShellHost> host_;
  std::unique_ptr<AppState> state_;
};

}  // namespace pelmar::app::testing
