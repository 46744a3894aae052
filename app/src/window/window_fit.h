#pragma once

#include <gtk/gtk.h>

#include "app_context.h"

namespace pelmar::app {

// Sizes the window from `config` so that it fits the work area of its monitor whole, with
// the window manager's frame around it, however the display is scaled. Until the window is
// shown its frame is unknown and room is left for a usual one; once it is first mapped, the
// window is fitted again to the frame it really has, and moved back onto the work area if
// the frame sticks out of it. Call before the window is shown.
void fit_window_to_screen(GtkWindow* window, const WindowConfig& config);

}  // namespace pelmar::app
