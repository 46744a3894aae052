#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "api/api_client.h"
#include "exit_confirmation.h"
#include "shell_host.h"
#include "task_registry.h"
#include "update/update_operations.h"

namespace pelmar::app {

// Pending device-link sign-ins: code -> pending token, each operation under the lock.
class PendingLinks {
 public:
  void put(std::string code, std::string token);
  std::optional<std::string> get(const std::string& code) const;
  void erase(const std::string& code);
  void clear();

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> links_;
};

// The application's one managed state: made once at start-up, shared by every command
// and task, never replaced.
struct AppState {
  std::shared_ptr<core::ApiClient> client;
  std::shared_ptr<TaskRegistry> tasks;
  PendingLinks pending_links;
  std::shared_ptr<ShellHost> host;
  // What self-update reads; tests put in their own endpoint, key and environment.
  std::shared_ptr<const update::SelfUpdate> self_update = update::built_in_self_update();
  ExitConfirmation exit_confirmation;
};

}  // namespace pelmar::app
