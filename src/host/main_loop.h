#pragma once
// Handing work to the GTK main loop from any thread.
#include <glib.h>

#include <functional>
#include <utility>

namespace vh::host {

// Runs `fn` on the main loop: at once when called there, otherwise queued from any thread.
inline void on_main(std::function<void()> fn) {
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer d) -> gboolean {
        (*static_cast<std::function<void()>*>(d))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)),
      [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
}

}  // namespace vh::host
