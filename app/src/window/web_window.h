#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app_context.h"
#include "drag_drop.h"
#include "js_bridge.h"
#include "page_origin.h"

namespace pelmar::app {

struct WebWindowOptions {
  // The web view's persistent data (local storage among it) lives here.
  std::filesystem::path data_dir;
  // Write the page's console messages to standard output (a developer's aid).
  bool console_to_stdout = false;
  // A script of the page's own origin loaded after the page (tests drive the page so).
  std::string page_driver;
  // Called on the main thread when the user asks to close the window: true holds the
  // close back.
  std::function<bool()> close_requested;
  // Called on the main thread once the window is gone.
  std::function<void()> destroyed;
};

// The one window "main": a GTK window holding the web view that shows the embedded page.
// Main thread only.
class WebWindow {
 public:
  WebWindow(const AppContext& context, JsBridge& bridge, WebWindowOptions options);
  WebWindow(const WebWindow&) = delete;
  WebWindow& operator=(const WebWindow&) = delete;
  ~WebWindow();

  bool exists() const { return window_ != nullptr; }
  bool is_focused() const;
  // Shows, un-minimises and focuses the window.
  void present();
  // "x11:<hex id>" on an X11 desktop, else empty.
  std::string portal_handle() const;

 private:
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);

  const AppContext& context_;
  WebWindowOptions options_;
  GtkWidget* window_ = nullptr;  // weak: cleared when GTK destroys the window
  std::unique_ptr<DragDrop> drag_drop_;
};

}  // namespace pelmar::app
