#pragma once

#include <string_view>

#include "app_state.h"
#include "command_answer.h"

namespace pelmar::app {

// The ConfigView as held now; takes no gate and never fails.
CommandAnswer get_config(AppState& state, std::string_view args_json);
// Refreshes the signed-in account from the service (its failure is not reported), then
// answers the ConfigView; refused while another account change runs.
CommandAnswer account_status(AppState& state, std::string_view args_json);

}  // namespace pelmar::app
