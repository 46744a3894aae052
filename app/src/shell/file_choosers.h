#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace pelmar::app {

struct ChooserRequest {
  std::string title;
  bool folders = false;   // choose folders instead of files
  bool multiple = false;  // allow more than one
  // The folder to start in; the chooser's default when empty.
  std::string start_folder;
  // The parent window's handle for the portal ("x11:<hex id>"), or empty.
  std::string parent_window;
};

// Shows the desktop's file or folder chooser and waits for the user (call it on a
// worker): the desktop portal over the session bus, or the zenity program when there
// is no session bus to reach (none is started for it: session_bus.h) or no portal
// answers. The chosen paths as text, invalid UTF-8 replaced by U+FFFD; empty when the
// user cancelled. A zenity that cannot be started or waited for, that ends by a signal
// or with a status other than a choice or the user's cancel, or that writes more than an
// answer may hold, is an error that says so.
core::Result<std::vector<std::string>> choose_paths(const ChooserRequest& request);

}  // namespace pelmar::app
