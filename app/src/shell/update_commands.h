#pragma once

#include <string_view>

#include "app_state.h"
#include "command_answer.h"

namespace pelmar::app {

// The page's two self-update commands; both ignore their arguments.

// The UpdateCheckResult, also when the install family refuses (its text in `notes`).
CommandAnswer check_for_updates(AppState& state, std::string_view args_json);
// Installs the offered release under the account-change gate and restarts the program,
// so a success never answers; a failure answers its text and opens the gate again.
CommandAnswer install_update(AppState& state, std::string_view args_json);

}  // namespace pelmar::app
