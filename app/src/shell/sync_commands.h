#pragma once

#include <string_view>

#include "app_state.h"
#include "command_answer.h"

namespace pelmar::app {

// Three of the page commands that run on the main thread: each does only short work.

// {elementCount, activeScreen, theme}: the page's start-up self-check. Passing writes
// "[pelmar] frontend ready (...)" to standard error and answers null.
CommandAnswer frontend_ready(AppState& state, std::string_view args_json);
// The valid receive links the program was started with, in order; the same list on
// every call.
CommandAnswer current_receive_links(AppState& state, std::string_view args_json);
// The transfer settings in force.
CommandAnswer get_transfer_settings(AppState& state, std::string_view args_json);

}  // namespace pelmar::app
