/*
 * Reads the current boot's id, an environment override first; g_strstrip trims the kernel file's
 * text in place, so blank text gives nothing.
 */
#include "platform/foundation/boot_id.h"

#include <glib.h>

#include <cstdlib>

std::optional<std::string> CurrentBootId() {
  if (const char* given = std::getenv(kBootIdVariable); given && *given) return std::string(given);
  gchar* text = nullptr;
  if (!g_file_get_contents("/proc/sys/kernel/random/boot_id", &text, nullptr, nullptr)) return std::nullopt;
  std::string id = g_strstrip(text);
  g_free(text);
  if (id.empty()) return std::nullopt;
  return id;
}
