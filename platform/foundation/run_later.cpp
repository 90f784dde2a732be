/*
 * Wraps a task in a one-shot GLib idle source that owns it.
 */
#include "platform/foundation/run_later.h"

#include <glib.h>

void RunLater(std::function<void()> task) {
  GSource* source = g_idle_source_new();
  g_source_set_callback(
      source,
      [](gpointer data) {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(task)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, g_main_context_default());
  // The context holds its own reference, which keeps the source alive.
  g_source_unref(source);
}
