#pragma once

#include <string_view>

#include "app_state.h"
#include "command_answer.h"

namespace pelmar::app {

// The page's native dialogs. Each runs on its command's worker and waits for the user. A
// chooser that fails (choose_paths) answers its error in words, never a cancel.

// The files to send: a list of paths, empty when the user cancels.
CommandAnswer pick_files(AppState& state, std::string_view args_json);
// The folders to send: a list of paths, empty when the user cancels.
CommandAnswer pick_folder_to_send(AppState& state, std::string_view args_json);
// {initialDirectory?}: the folder that receives; a path, or null when the user cancels.
CommandAnswer pick_folder(AppState& state, std::string_view args_json);
// {action}: whether an action that stops running transfers may go ahead; true at once
// while none runs.
CommandAnswer confirm_active_action(AppState& state, std::string_view args_json);

}  // namespace pelmar::app
