#include "transfer_settings_command.h"

#include <mutex>

#include "command_args.h"
#include "settings/transfer_limits.h"

namespace pelmar::app {

CommandAnswer set_transfer_settings(AppState& state, std::string_view args_json) {
  CommandArgs args("set_transfer_settings", args_json);
  const auto requested = args.record<core::TransferSettings>("settings");
  if (auto failed = args.failure()) return *failed;

  core::ApiClient& client = *state.client;
  // Held across the write, so the settings saved last are also the ones in force last.
  std::lock_guard lock(client.settings_lock());
  const core::Result<core::TransferSettings> applied = core::save_and_apply_transfer_settings(
      client.limits(), client.storage().config_dir, requested);
  if (!applied) return CommandAnswer::error(applied.error().text());
  return CommandAnswer::json_text(core::transfer_settings_answer_text(*applied));
}

}  // namespace pelmar::app
