#pragma once

#include <string_view>

#include "base/result.h"

namespace pelmar::app {

// Opens `target` (a path or a web address) with the desktop's default application:
// xdg-open, gio open, gnome-open and kde-open are tried in turn, each started detached,
// and the first that starts ends the chain; whether it then manages to open the target
// is its own business. No launcher ever receives an argument that begins with "-", so
// a target cannot turn into an option: such a target is passed as "./" and the text.
// When none starts, the error is the system's text of the last attempt.
core::Status open_with_default_application(std::string_view target);

}  // namespace pelmar::app
