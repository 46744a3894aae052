/*
 * Passes the page's update requests to the updater and turns its results into answers. Installing
 * lends it two hooks, one closing the registry's account-change gate and one ending the program.
 */
#include "update_commands.h"

#include <memory>

#include "shell_host.h"

namespace pelmar::app {

CommandAnswer check_for_updates(AppState& state, std::string_view /*args_json*/) {
  auto result = update::check_for_updates(*state.self_update);
  if (!result) return CommandAnswer::error(core::user_message(result.error()));
  return CommandAnswer::value(update::update_check_json(*result));
}

CommandAnswer install_update(AppState& state, std::string_view /*args_json*/) {
  const update::InstallHooks hooks{
      .take_gate = [&state]() -> update::GateHold {
        auto gate = state.tasks->begin_account_change();
        if (auto* refused = std::get_if<std::string>(&gate)) return std::move(*refused);
        // The guard is move-only; in a shared pointer the hold can be copied, and the gate opens
        // when the last copy goes.
        return std::make_shared<AccountChangeGuard>(std::get<AccountChangeGuard>(std::move(gate)));
      },
      .restart =
          [&state] {
            // The exit is requested before the wait, which would otherwise hold the request back.
            state.host->request_exit(kRestartExitCode);
            state.self_update->wait_for_restart();
          },
  };
  const core::Status installed = update::install_update(*state.self_update, hooks);
  if (!installed) return CommandAnswer::error(core::user_message(installed.error()));
  return CommandAnswer::null();
}

}  // namespace pelmar::app
