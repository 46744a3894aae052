#pragma once

#include <string_view>

#include "app_state.h"
#include "command_answer.h"

namespace pelmar::app {

// {settings}: clamps the settings, saves them to "transfer-settings.json" and, only once
// saved, puts them in force; answers the settings in force. Runs on the main thread.
CommandAnswer set_transfer_settings(AppState& state, std::string_view args_json);

}  // namespace pelmar::app
