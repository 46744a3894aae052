#include "main_thread.h"

#include <glib.h>

#include <memory>
#include <utility>

namespace pelmar::app {

void post_to_main(std::function<void()> work) {
  auto* boxed = new std::function<void()>(std::move(work));
  // Always queued, also from the main thread itself, so a caller holding a lock is never
  // re-entered. Ownership passes to the loop, which frees the box after running it once.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace pelmar::app
