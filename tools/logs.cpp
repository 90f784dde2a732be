// logs: the shell's lines as the system's log keeps them. The shell writes each line to its standard
// error and to the system's log (platform/foundation/ns_log.h): the journal, with its priority and
// fields, where there is one, which journalctl follows; else syslog(3), where a daemon listens. Only the
// journal can be followed from here; elsewhere the subcommand says where the lines went, at once.
#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/foundation/ns_log.h"
#include "tools/subcommands.h"

namespace device_tool {

namespace {

// Where to look instead, for lines that only the shell's standard error has.
std::string standardErrorAdvice() {
  return "run the shell in a terminal to see them, or keep them in a file, e.g.\n  " +
         ShellQuoted(tavrelPackagePath() + "/Tavrel") + " 2>>tavrel.log";
}

}  // namespace

Exit runLogs(const Invocation& invocation) {
  if (!invocation.operands.empty()) return usageError("logs takes no arguments", invocation.subcommand);
  switch (NSLogSystemDestination()) {
    case NSLogSystemLog::none:
      return fail(kExitUnavailable,
                  "no journal to follow here, and no syslog daemon listens at /dev/log: the shell's lines went\n"
                  "only to its standard error; " +
                      standardErrorAdvice());
    case NSLogSystemLog::syslog:
      return fail(kExitUnavailable,
                  "no journal to follow here: the shell's lines went to its standard error and to syslog(3) with\n"
                  "the ident Tavrel (facility user), which this system's syslog daemon keeps (often in\n"
                  "/var/log/syslog or /var/log/user.log)");
    case NSLogSystemLog::journal:
      break;
  }
  g_autofree gchar* journalctl = g_find_program_in_path("journalctl");
  if (!journalctl)
    return fail(kExitUnavailable,
                "the shell's lines went to the journal and to its standard error, but journalctl, which reads\n"
                "the journal, is not on PATH; " +
                    standardErrorAdvice());
  std::fprintf(stderr, "%s: following the shell's lines with: %s -f -t Tavrel\n", kProgram, journalctl);
  std::fflush(stderr);
  // The journal reader takes over the process, so that Ctrl-C and its exit status are its own.
  const char* argv[] = {journalctl, "-f", "-t", "Tavrel", nullptr};
  ::execv(journalctl, const_cast<char* const*>(argv));
  return fail(kExitUnavailable, Status::FromErrno(std::string("cannot run ") + journalctl, errno));
}

}  // namespace device_tool
