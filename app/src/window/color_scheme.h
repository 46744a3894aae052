#pragma once

namespace pelmar::app {

// Makes the desktop's colour-scheme preference (from the portal's settings, followed as
// it changes) the GTK preference that the web view reports as prefers-color-scheme.
// Main thread, once at start-up; without a portal the GTK default stays.
void follow_desktop_color_scheme();

}  // namespace pelmar::app
