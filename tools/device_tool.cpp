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
  return NSSearchPathForDirectoriesInDomains(NSDocumentDirectory, NSUserDomainMask, true).front() + "/bundles";
}

std::string Printable(std::string_view text) {
  std::string out;
  const char* p = text.data();
  const char* end = text.data() + text.size();
  while (p < end) {
    gunichar c = g_utf8_get_char_validated(p, end - p);
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(*p));
      out += escaped;
      ++p;
      continue;
    }
    const char* next = g_utf8_next_char(p);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (g_unichar_iscntrl(c)) {
      char escaped[12];
      std::snprintf(escaped, sizeof escaped, c < 0x100 ? "\\x%02x" : "\\u%04x", c);
      out += escaped;
    } else {
      out.append(p, next);
    }
    p = next;
  }
  return out;
}

std::string SizeText(uint64_t bytes) {
  gchar* text = g_format_size(bytes);
  std::string out(text);
  g_free(text);
  // GLib puts a no-break space before the unit; a plain one copies and aligns better.
  for (size_t at; (at = out.find("\u00a0")) != std::string::npos;) out.replace(at, 2, " ");
  return out;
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
