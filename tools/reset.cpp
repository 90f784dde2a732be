// reset: the record back to the state of a first launch. The keys are deleted through SQLite, in one
// transaction, rather than the database files: a running shell holds the database open, and files
// removed under it would take its later writes with them (or leave a journal that belongs to no
// database), while a deletion through SQLite is seen by the shell at its next read like any write.
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <iostream>

#include "bundle_update/bundle_record.h"
#include "tools/json_text.h"
#include "tools/running_shell.h"
#include "tools/subcommands.h"

namespace device_tool {

namespace {

std::string shown(const std::optional<std::string>& value) { return value ? Printable(*value) : "(absent)"; }

std::string recordLine(const bundle_record::Record& r) {
  return "binaryVersion=" + shown(r.binaryVersion) + " current=" + shown(r.current) + " old=" + shown(r.old) +
         " retry=" + (r.retry ? std::to_string(*r.retry) : std::string("(absent)"));
}

// Asks on the terminal; true for "y" or "yes" in any case.
bool confirmed(const bundle_record::Inspection& found) {
  std::fprintf(stderr,
               "Reset the bundle record in %s?\n"
               "  now:   %s\n"
               "  after: no record; the next start resets it and runs the built-in bundle\n"
               "Reset? [y/N] ",
               Printable(found.path).c_str(), recordLine(found.record).c_str());
  std::fflush(stderr);
  std::string answer;
  if (!std::getline(std::cin, answer)) return false;
  for (char& c : answer) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return answer == "y" || answer == "yes";
}

// What reset did, as text or JSON; a run that changed nothing reports too, and ends with 0.
int report(bool json, const bundle_record::Inspection& found, bool changed, const std::string& text) {
  if (!json) {
    std::fputs(text.c_str(), stdout);
    return kExitOK;
  }
  const bundle_record::Record& record = found.record;
  Json keys = Json::array();
  if (changed)
    for (const char* key : {"binaryVersion", "current", "old", "retry"}) keys.push(key);
  Json previous = Json::object()
                      .set("binaryVersion", record.binaryVersion)
                      .set("current", record.current)
                      .set("old", record.old)
                      .set("retry", record.retry);
  std::fputs(JsonAnswer()
                 .set("reset", changed)
                 .set("store", found.path)
                 .set("deletedKeys", keys)
                 .set("previous", previous)
                 .text()
                 .c_str(),
             stdout);
  return kExitOK;
}

// The end of a run whose store holds no record to reset, or one that cannot be read.
std::optional<int> nothingToReset(bool json, const bundle_record::Inspection& found) {
  std::string store = Printable(found.path);
  switch (found.store) {
    case bundle_record::Inspection::Store::missing:
      return report(
          json, found, false,
          "There is no store at " + store + " yet: the next start is a first launch already. Nothing changed.\n");
    case bundle_record::Inspection::Store::damaged:
      return report(json, found, false,
                    "The store at " + store + " is not readable (" + Printable(found.error) +
                        "): the next start sets it aside and begins a new record, as at a first launch. "
                        "Nothing changed.\n");
    case bundle_record::Inspection::Store::unopenable:
      return fail(kExitIOError,
                  "cannot read the store at " + store + " (" + Printable(found.error) + "); nothing changed");
    case bundle_record::Inspection::Store::readable:
      break;
  }
  if (found.record.empty())
    return report(
        json, found, false,
        "The store at " + store + " holds no record: the next start is a first launch already. Nothing changed.\n");
  return std::nullopt;
}

// The end of a run that may not go on without a yes: none on the command line, and none at the prompt.
std::optional<int> notConfirmed(const Invocation& invocation, const bundle_record::Inspection& found) {
  if (invocation.has("--yes")) return std::nullopt;
  if (!::isatty(STDIN_FILENO))
    return usageError(
        "reset asks before it changes the record, and standard input is not a terminal; give --yes to "
        "reset without asking",
        invocation.subcommand);
  if (confirmed(found)) return std::nullopt;
  std::fprintf(stderr, "Nothing changed.\n");
  return kExitDeclined;
}

}  // namespace

int runReset(const Invocation& invocation) {
  if (!invocation.operands.empty()) return usageError("reset takes no arguments", invocation.subcommand);
  bool json = invocation.has("--json");
  bundle_record::Inspection found = bundle_record::inspect();
  Result<std::optional<pid_t>> shell = RunningShellPid();
  if (std::optional<int> ended = nothingToReset(json, found)) return *ended;
  if (std::optional<int> ended = notConfirmed(invocation, found)) return *ended;

  if (auto problem = bundle_record::erase())
    return fail(kExitIOError, "cannot delete the record in " + Printable(found.path) + ": " + Printable(*problem) +
                                  "; nothing changed");

  std::string text = "Deleted the keys binaryVersion, current, old and retry from " + Printable(found.path) +
                     ".\n"
                     "The next start finds no record, resets it (current and old default, retry -1) and runs the\n"
                     "built-in bundle. The database file stays: deleting keys through SQLite is safe while a shell\n"
                     "runs, deleting its files is not. Downloaded bundles stay in Documents/bundles/.\n";
  // Whether a shell runs is only a remark here: a lock table that cannot be read leaves it out.
  if (shell.ok() && *shell)
    text +=
        "The shell that runs (pid " + std::to_string(**shell) + ") keeps its bundle until its next start or reload.\n";
  return report(json, found, true, text);
}

}  // namespace device_tool
