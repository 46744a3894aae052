#pragma once

#include <string_view>

namespace pelmar::app {

// Shows a desktop notification through the session bus's notification service, without
// waiting; a missing service is not reported. Main thread.
void show_desktop_notification(std::string_view title, std::string_view body);

}  // namespace pelmar::app
