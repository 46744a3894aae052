#include "window_fit.h"

#include <algorithm>
#include <optional>

namespace pelmar::app {
namespace {

// What the window manager's frame adds to the window's own size, in logical pixels.
struct FrameRoom {
  int width;
  int height;
};

// Left for a frame not drawn yet: a usual title bar and borders.
constexpr FrameRoom kUsualFrame{.width = 16, .height = 48};

struct WindowSizes {
  int width;
  int height;
  int min_width;
  int min_height;
};

// The work area of `monitor`, in the same logical pixels as the window's sizes; nullopt
// when there is no monitor or it has no area.
std::optional<GdkRectangle> work_area(GdkMonitor* monitor) {
  if (monitor == nullptr) return std::nullopt;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  if (area.width <= 0 || area.height <= 0) return std::nullopt;
  return area;
}

// The monitor a new window opens on: the primary one, else the first.
GdkMonitor* opening_monitor() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return nullptr;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  return monitor != nullptr ? monitor : gdk_display_get_monitor(display, 0);
}

// The configured sizes, each capped so that the window with `frame` around it fits `area`.
WindowSizes fitted_sizes(const WindowConfig& config, const std::optional<GdkRectangle>& area,
                         FrameRoom frame) {
  WindowSizes sizes{config.width, config.height, config.min_width, config.min_height};
  if (!area) return sizes;
  const int width = std::max(1, area->width - frame.width);
  const int height = std::max(1, area->height - frame.height);
  sizes.width = std::min(sizes.width, width);
  sizes.height = std::min(sizes.height, height);
  sizes.min_width = std::min(sizes.min_width, width);
  sizes.min_height = std::min(sizes.min_height, height);
  return sizes;
}

void set_sizes(GtkWindow* window, const WindowSizes& sizes) {
  GdkGeometry minimum{};
  minimum.min_width = sizes.min_width;
  minimum.min_height = sizes.min_height;
  gtk_window_set_default_size(window, sizes.width, sizes.height);
  gtk_window_set_geometry_hints(window, nullptr, &minimum, GDK_HINT_MIN_SIZE);
}

bool contains(const GdkRectangle& outer, const GdkRectangle& inner) {
  return inner.x >= outer.x && inner.y >= outer.y &&
         inner.x + inner.width <= outer.x + outer.width &&
         inner.y + inner.height <= outer.y + outer.height;
}

// The shown window against the frame it has (maximised, full-screen and tiled windows are
// the window manager's to size).
void refit_with_frame(GtkWindow* window, const WindowConfig& config) {
  GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window));
  if (native == nullptr) return;
  constexpr auto kManaged =
      GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_TILED;
  if ((gdk_window_get_state(native) & kManaged) != 0) return;
  const std::optional<GdkRectangle> area =
      work_area(gdk_display_get_monitor_at_window(gdk_window_get_display(native), native));
  if (!area) return;
  // Root coordinates, in logical pixels like the sizes; without a window manager the frame
  // is the window itself.
  GdkRectangle frame{};
  gdk_window_get_frame_extents(native, &frame);
  int width = 0;
  int height = 0;
  gtk_window_get_size(window, &width, &height);
  const FrameRoom room{std::max(0, frame.width - width), std::max(0, frame.height - height)};
  const WindowSizes sizes = fitted_sizes(config, area, room);
  set_sizes(window, sizes);
  if (sizes.width != width || sizes.height != height) {
    gtk_window_resize(window, sizes.width, sizes.height);
  }
  // The frame keeps its top-left corner through the resize.
  const GdkRectangle resized{frame.x, frame.y, sizes.width + room.width,
                             sizes.height + room.height};
  if (!contains(*area, resized)) {
    // With the default gravity this places the frame's top-left corner.
    gtk_window_move(window, area->x + std::max(0, (area->width - resized.width) / 2),
                    area->y + std::max(0, (area->height - resized.height) / 2));
  }
}

gboolean refit_on_first_map(GtkWidget* widget, GdkEvent*, gpointer config) {
  refit_with_frame(GTK_WINDOW(widget), *static_cast<const WindowConfig*>(config));
  // Frees `config`.
  g_signal_handlers_disconnect_by_func(widget, reinterpret_cast<gpointer>(&refit_on_first_map),
                                       config);
  return FALSE;
}

}  // namespace

void fit_window_to_screen(GtkWindow* window, const WindowConfig& config) {
  set_sizes(window, fitted_sizes(config, work_area(opening_monitor()), kUsualFrame));
  g_signal_connect_data(
      window, "map-event", G_CALLBACK(&refit_on_first_map), new WindowConfig(config),
      [](gpointer config, GClosure*) { delete static_cast<WindowConfig*>(config); },
      static_cast<GConnectFlags>(0));
}

}  // namespace pelmar::app
