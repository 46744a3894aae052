#pragma once

#include <webkit2/webkit2.h>

#include <string>
#include <vector>

#include "js_bridge.h"

namespace pelmar::app {

// Event names of the page's drag-and-drop subscriptions.
inline constexpr std::string_view kDragEnterEvent = "pelmar-window://drag-enter";
inline constexpr std::string_view kDragOverEvent = "pelmar-window://drag-over";
inline constexpr std::string_view kDragDropEvent = "pelmar-window://drag-drop";
inline constexpr std::string_view kDragLeaveEvent = "pelmar-window://drag-leave";

// Takes drags of files over the web view away from the web view (which would navigate
// to a dropped file) and hands them to the page as events with the local paths from
// "text/uri-list". Main thread; lives as long as the view.
class DragDrop {
 public:
  DragDrop(WebKitWebView* view, JsBridge& bridge);
  DragDrop(const DragDrop&) = delete;
  DragDrop& operator=(const DragDrop&) = delete;
  ~DragDrop();

 private:
  static gboolean on_motion(GtkWidget*, GdkDragContext*, gint x, gint y, guint time, gpointer);
  static void on_leave(GtkWidget*, GdkDragContext*, guint time, gpointer);
  static gboolean on_drop(GtkWidget*, GdkDragContext*, gint x, gint y, guint time, gpointer);
  static void on_data(GtkWidget*, GdkDragContext*, gint x, gint y, GtkSelectionData*, guint info,
                      guint time, gpointer);
  static gboolean send_leave(gpointer);
  void request_paths(GdkDragContext* context, guint time);

  GtkWidget* view_;
  JsBridge& bridge_;
  bool inside_ = false;      // between the first motion and the leave or drop
  bool enter_owed_ = false;  // the enter event waits for the paths
  bool dropping_ = false;
  int x_ = 0;
  int y_ = 0;
  guint leave_source_ = 0;  // GTK announces a leave right before every drop
};

}  // namespace pelmar::app
