#include "tools/device_tool.h"

#include <glib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/foundation/ns_path_utilities.h"

namespace device_tool {

int usageError(const std::string& message, const char* subcommand) {
  std::string more =
      subcommand ? std::string(kProgram) + " " + subcommand + " --help" : std::string(kProgram) + " --help";
  std::fprintf(stderr, "%s: %s\nTry '%s' for more information.\n", kProgram, message.c_str(), more.c_str());
  return kExitUsage;
}

int fail(int status, const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", kProgram, message.c_str());
  return status;
}

std::string TavrelPackagePath() {
  gchar* executable = g_file_read_link("/proc/self/exe", nullptr);
  gchar* folder = g_path_get_dirname(executable ? executable : ".");
  gchar* parent = g_path_get_dirname(folder);
  std::string beside = std::string(folder) + "/Tavrel.app";
  std::string installed = std::string(parent) + "/Tavrel.app";
  g_free(parent);
  g_free(folder);
  g_free(executable);
  if (!g_file_test(beside.c_str(), G_FILE_TEST_IS_DIR) && g_file_test(installed.c_str(), G_FILE_TEST_IS_DIR))
    return installed;
  return beside;
}

std::string BundlesFolder() {
  std::vector<std::string> documents = NSSearchPathForDirectoriesInDomains(NSDocumentDirectory, NSUserDomainMask, true);
  // Without a documents folder (something else is in its place) the path is still the one to report: making
  // or opening it then fails with the cause.
  if (documents.empty()) return NSApplicationContainerPath() + "/Documents/bundles";
  return documents.front() + "/bundles";
}

std::string SizeText(uint64_t bytes) {
  g_autofree gchar* text = g_format_size(bytes);
  // GLib puts a no-break space before the unit; a plain one copies and aligns better.
  g_auto(GStrv) parts = g_strsplit(text, "\u00a0", -1);
  g_autofree gchar* plain = g_strjoinv(" ", parts);
  return plain;
}

std::string InstallLink(std::string_view name) {
  std::string text(name);
  gchar* escaped = g_uri_escape_string(text.c_str(), nullptr, FALSE);
  std::string link = std::string("tavrel://install?bundle=") + escaped;
  g_free(escaped);
  return link;
}

std::string ShellQuoted(std::string_view text) {
  std::string s(text);
  bool plain = !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return c != 0 && (g_ascii_isalnum(c) || std::strchr("/._-+,:=@%", c) != nullptr);
  });
  if (plain) return s;
  gchar* quoted = g_shell_quote(s.c_str());
  std::string out(quoted);
  g_free(quoted);
  return out;
}

}  // namespace device_tool
