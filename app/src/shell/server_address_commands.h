#pragma once

#include <string_view>

#include "app_state.h"
#include "command_answer.h"

namespace pelmar::app {

// Checks and saves a new server address (`url`) after stopping the transfers; a server
// that really changes forgets the sign-in. Answers the ConfigView.
CommandAnswer set_server_url(AppState& state, std::string_view args_json);
// Whether the configured server answers its health request with JSON: true, or the
// failure's text.
CommandAnswer test_server(AppState& state, std::string_view args_json);

}  // namespace pelmar::app
