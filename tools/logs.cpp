// logs: the shell's lines as the system log receives them. The shell sends each line to syslog(3)
// with the ident "Tavrel" and mirrors it to its standard error; where the system keeps a journal,
// journalctl follows them.
#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tools/subcommands.h"

namespace device_tool {

int runLogs(const Invocation& invocation) {
  if (!invocation.operands.empty()) return usageError("logs takes no arguments", invocation.subcommand);
  gchar* journalctl = g_find_program_in_path("journalctl");
  if (!journalctl)
    return fail(kExitUnavailable,
                "no journal to follow here: journalctl is not on PATH.\n"
                "The shell writes each of its lines to its standard error and to syslog(3) with the ident Tavrel:\n"
                "run it in a terminal to see them, or look where this system's syslog daemon keeps messages of\n"
                "the user facility (often /var/log/syslog or /var/log/user.log).");
  std::fprintf(stderr, "%s: following the shell's lines with: %s -f -t Tavrel\n", kProgram, journalctl);
  std::fflush(stderr);
  // The journal reader takes over the process, so that Ctrl-C and its exit status are its own.
  const char* argv[] = {journalctl, "-f", "-t", "Tavrel", nullptr};
  ::execv(journalctl, const_cast<char* const*>(argv));
  int error = errno;
  std::string path = journalctl;
  g_free(journalctl);
  return fail(kExitUnavailable, "cannot run " + path + ": " + std::strerror(error));
}

}  // namespace device_tool
