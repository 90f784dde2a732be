/*
 * Turns the result of a subcommand into what people and scripts see, and works out the paths,
 * sizes and links that messages quote. Failures are built as Exit values by usageError and fail,
 * which print nothing; endRun later writes the message to standard error, adds a JSON answer when
 * asked, and hands back the status. One table of status words serves both exitCode and that
 * answer.
 */
#include "tools/device_tool.h"

#include <glib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "bundle_update/record/bundle_layout.h"
#include "platform/foundation/ns_path_utilities.h"
#include "tools/json_text.h"

namespace device_tool {

namespace {

struct StatusWords {
  int status;
  const char* code;
  const char* meaning;  // for a failure that printed no message of its own
};
// Searched by status from the top. A status without a row, say 2, still gets the code "failed"
// and, in endRun, the message "ended with status 2".
constexpr StatusWords kStatusWords[] = {
    {kExitOK, "ok", "done"},
    {kExitDeclined, "declined", "the answer at the prompt was not yes; nothing changed"},
    {kExitUsage, "usage", "usage error"},
    {kExitErrorReply, "error-reply", "the shell replied with an error"},
    {kExitNoInput, "no-input", "the input is not there"},
    {kExitUnavailable, "unavailable", "the service is not available"},
    {kExitExists, "exists", "it exists already"},
    {kExitIOError, "io-error", "a file or the store could not be read or written"},
    {kExitTryLater, "try-later", "another run is at work on it; try again later"},
    {kExitRefused, "refused", "the record names the bundle as current or old"},
};

}  // namespace

Exit usageError(const std::string& message, const char* subcommand) {
  Exit exit(kExitUsage, Status::Error(message));
  exit.usage = true;
  // Only the pointer is kept, so the subcommand's name must outlive the Exit, as a string literal
  // does.
  exit.help = subcommand;
  return exit;
}

Exit fail(int status, const std::string& message) { return Exit(status, Status::Error(message)); }

Exit fail(int status, const Status& error) { return Exit(status, error); }

const char* exitCode(int status) {
  for (const StatusWords& w : kStatusWords)
    if (w.status == status) return w.code;
  return "failed";
}

int endRun(const Exit& exit, bool json) {
  const int status = exit.status;
  if (!exit.error.ok()) std::fprintf(stderr, "%s: %s\n", kProgram, exit.error.message().c_str());
  if (exit.usage) {
    std::string more =
        exit.help ? std::string(kProgram) + " " + exit.help + " --help" : std::string(kProgram) + " --help";
    std::fprintf(stderr, "Try '%s' for more information.\n", more.c_str());
  }
  // Success leaves here without JSON, so nothing is added after an answer the subcommand has
  // printed itself.
  if (!json || status == kExitOK) return status;
  std::string message = exit.error.message();
  for (const StatusWords& w : kStatusWords)
    if (message.empty() && w.status == status) message = w.meaning;
  if (message.empty()) message = "ended with status " + std::to_string(status);
  std::fflush(stdout);
  std::fputs(jsonErrorAnswer(status, message).text().c_str(), stdout);
  return status;
}

std::string tavrelPackagePath() {
  // The link gives the running binary whatever the working directory. For /opt/t/bin/tavrel-device
  // the candidates are /opt/t/bin/Tavrel.app and /opt/t/Tavrel.app. If it cannot be read, the null
  // result makes "." stand in for the folder.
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

std::string bundlesFolder() {
  // Without a documents folder (something else is in its place) the path is still the one to report: making
  // or opening it then fails with the cause.
  return bundle_layout::bundlesFolder().value_or(NSApplicationContainerPath() + "/Documents/" +
                                                 bundle_layout::kBundlesFolder);
}

std::string sizeText(uint64_t bytes) {
  g_autofree gchar* text = g_format_size(bytes);
  // GLib puts a no-break space before the unit; a plain one copies and aligns better.
  g_auto(GStrv) parts = g_strsplit(text, "\u00a0", -1);
  // "1.0" and "kB" are joined again with a plain space. Returning copies the text into a
  // std::string before the automatic frees run.
  g_autofree gchar* plain = g_strjoinv(" ", parts);
  return plain;
}

std::string installLink(std::string_view name) {
  // A string_view need not end in a NUL, which GLib's escaping expects, hence the copy. The name
  // "a&b" becomes "a%26b" and so stays one query value.
  std::string text(name);
  gchar* escaped = g_uri_escape_string(text.c_str(), nullptr, FALSE);
  std::string link = std::string("tavrel://install?bundle=") + escaped;
  g_free(escaped);
  return link;
}

}  // namespace device_tool
