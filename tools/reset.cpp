// reset: the record back to the state of a first launch, and the start history cleared unless it is
// kept. The keys are deleted through SQLite, in one transaction, rather than the database files: a
// running shell holds the database open, and files removed under it would take its later writes with
// them (or leave a journal that belongs to no database), while a deletion through SQLite is seen by
// the shell at its next read like any write. The history's files are emptied in place for the same
// reason: the shell keeps appending to the file it has open.
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <iostream>

#include "bundle_update/record/bundle_record.h"
#include "bundle_update/record/start_history.h"
#include "tools/json_text.h"
#include "tools/running_shell.h"
#include "tools/subcommands.h"

namespace device_tool {

namespace {

std::string recordLine(const bundle_record::Record& r) {
  return "binaryVersion=" + PrintableTextOr(r.binaryVersion, "(absent)") +
         " current=" + PrintableTextOr(r.current, "(absent)") + " old=" + PrintableTextOr(r.old, "(absent)") +
         " retry=" + (r.retry ? std::to_string(*r.retry) : std::string("(absent)"));
}

// Why the store holds no record to reset, when it holds none.
std::optional<std::string> noRecord(const bundle_record::Inspection& found) {
  std::string store = PrintableText(found.path);
  switch (found.store) {
    case bundle_record::Inspection::Store::missing:
      return "There is no store at " + store + " yet: the next start is a first launch already.";
    case bundle_record::Inspection::Store::damaged:
      // A record that the next start would carry over from it is a record to delete.
      if (!found.record.empty()) break;
      return "The store at " + store + " is not readable (" + PrintableText(found.error) +
             "): the next start sets it aside and begins a new record, as at a first launch.";
    case bundle_record::Inspection::Store::unopenable:
    case bundle_record::Inspection::Store::readable:
      break;
  }
  if (found.record.empty())
    return "The store at " + store + " holds no record: the next start is a first launch already.";
  return std::nullopt;
}

// What a run finds, and what it is to change.
struct Plan {
  bundle_record::Inspection found;
  std::optional<std::string> noRecord;  // why there is no record to delete; nothing when there is one
  start_history::History history;
  bool keepHistory = false;
  bool clearsHistory = false;  // the history holds something to clear, and is not kept

  bool deletesRecord() const { return !noRecord; }
  // "the start history in <path> (and .1), 3 starts"
  std::string historyText() const {
    size_t n = history.starts.size();
    return "the start history in " + PrintableText(history.path) + " (and .1), " + std::to_string(n) +
           (n == 1 ? " start" : " starts") + (history.error ? " and what cannot be read of it" : "");
  }
};

// Asks on the terminal; true for "y" or "yes" in any case.
bool confirmed(const Plan& plan) {
  std::string question;
  if (plan.deletesRecord()) {
    question = "Reset the bundle record in " + PrintableText(plan.found.path) +
               "?\n  now:   " + recordLine(plan.found.record) +
               "\n  after: no record; the next start resets it and runs the built-in bundle\n";
    if (plan.clearsHistory) question += "  and clears " + plan.historyText() + " (--keep-history keeps it)\n";
  } else {
    question = *plan.noRecord + "\nClear " + plan.historyText() + "?\n";
  }
  std::fprintf(stderr, "%sReset? [y/N] ", question.c_str());
  std::fflush(stderr);
  std::string answer;
  if (!std::getline(std::cin, answer)) return false;
  for (char& c : answer) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return answer == "y" || answer == "yes";
}

// What reset did, as text or JSON; a run that changed nothing reports too, and ends with 0.
Exit report(bool json, const Plan& plan, bool historyCleared, const std::string& text) {
  if (!json) {
    std::fputs(text.c_str(), stdout);
    return kExitOK;
  }
  const bundle_record::Record& record = plan.found.record;
  Json keys = Json::array();
  if (plan.deletesRecord())
    for (const char* key : {"binaryVersion", "current", "old", "retry"}) keys.push(key);
  Json previous = Json::object()
                      .set("binaryVersion", record.binaryVersion)
                      .set("current", record.current)
                      .set("old", record.old)
                      .set("retry", record.retry);
  Json history = Json::object()
                     .set("path", plan.history.path)
                     .set("cleared", historyCleared)
                     .set("starts", static_cast<int64_t>(historyCleared ? plan.history.starts.size() : 0));
  std::fputs(jsonAnswer()
                 .set("reset", plan.deletesRecord())
                 .set("store", plan.found.path)
                 .set("deletedKeys", keys)
                 .set("previous", previous)
                 .set("history", history)
                 .text()
                 .c_str(),
             stdout);
  return kExitOK;
}

// The end of a run that may not go on without a yes: none on the command line, and none at the prompt.
std::optional<Exit> notConfirmed(const Invocation& invocation, const Plan& plan) {
  if (invocation.has("--yes")) return std::nullopt;
  if (!::isatty(STDIN_FILENO))
    return usageError(
        "reset asks before it changes the record, and standard input is not a terminal; give --yes to "
        "reset without asking",
        invocation.subcommand);
  if (confirmed(plan)) return std::nullopt;
  std::fprintf(stderr, "Nothing changed.\n");
  return kExitDeclined;
}

constexpr const char* kAfterDeletion =
    "The next start finds no record, resets it (current and old default, retry -1) and runs the\n"
    "built-in bundle. The database file stays: deleting keys through SQLite is safe while a shell\n"
    "runs, deleting its files is not. Downloaded bundles stay in Documents/bundles/.\n";

// Deletes the record and clears the history as planned; what it did in words, or what failed.
Result<std::string> carryOut(const Plan& plan) {
  std::string store = PrintableText(plan.found.path);
  std::string text = plan.deletesRecord() ? "Deleted the keys binaryVersion, current, old and retry from " + store +
                                                ".\n" + kAfterDeletion
                                          : *plan.noRecord + "\n";
  if (plan.deletesRecord())
    if (Status erased = bundle_record::erase(); !erased.ok())
      return Status::Error("cannot delete the record in " + store + ": " + PrintableText(erased.message()) +
                           "; nothing changed");
  if (plan.clearsHistory) {
    // The record goes first: it decides the next start, the history only what status tells of the past.
    if (Status cleared = start_history::erase(); !cleared.ok())
      return Status::Error((plan.deletesRecord()
                                ? "deleted the record's keys from " + store + ", but cannot clear the start history: "
                                : "cannot clear the start history: ") +
                           PrintableText(cleared.message()));
    text += "Cleared " + plan.historyText() + ".\n";
  } else if (plan.keepHistory) {
    text += "Kept " + plan.historyText() + ".\n";
  }
  return text;
}

}  // namespace

Exit runReset(const Invocation& invocation) {
  if (!invocation.operands.empty()) return usageError("reset takes no arguments", invocation.subcommand);
  bool json = invocation.has("--json");
  Plan plan;
  plan.found = bundle_record::inspect();
  Result<std::optional<pid_t>> shell = runningShellPid();
  if (plan.found.store == bundle_record::Inspection::Store::unopenable)
    return fail(kExitIOError, "cannot read the store at " + PrintableText(plan.found.path) + " (" +
                                  PrintableText(plan.found.error) + "); nothing changed");
  plan.noRecord = noRecord(plan.found);
  plan.history = start_history::read();
  plan.keepHistory = invocation.has("--keep-history");
  plan.clearsHistory = !plan.keepHistory && (!plan.history.starts.empty() || plan.history.error);
  if (!plan.deletesRecord() && !plan.clearsHistory)
    return report(json, plan, false, *plan.noRecord + " Nothing changed.\n");
  if (std::optional<Exit> ended = notConfirmed(invocation, plan)) return *ended;

  Result<std::string> done = carryOut(plan);
  if (!done.ok()) return fail(kExitIOError, done.status().message());
  std::string text = *done;
  // Whether a shell runs is only a remark here: a lock table that cannot be read leaves it out.
  if (shell.ok() && *shell)
    text +=
        "The shell that runs (pid " + std::to_string(**shell) + ") keeps its bundle until its next start or reload.\n";
  return report(json, plan, plan.clearsHistory, text);
}

}  // namespace device_tool
