#pragma once

#include <string_view>

#include "shell_host.h"

namespace pelmar::app {

inline constexpr std::string_view kDeepLinkEventName = "pelmar-deep-link-open";

// The listener for links that the desktop reports while the program runs. `payload_json`
// is the report: a JSON array of URL texts; any other payload is ignored whole. Each
// valid receive link brings the main window to the front and goes to the page as
// "pelmar-deep-link-open"; other links are skipped without a word.
void handle_opened_link(ShellHost& host, std::string_view payload_json);

}  // namespace pelmar::app
