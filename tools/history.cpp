// history: the shell's start history, oldest first: what each start and reload ran, why, and how it
// ended (bundle_update/record/start_history.h).
#include "tools/history.h"

#include <cstdio>
#include <set>

#include "tools/subcommands.h"

namespace device_tool {

namespace {

// Why a start ran what it ran, in words.
std::string whyText(const start_history::Start& s) {
  if (s.why == "fresh-record") return "a fresh record";
  if (s.why == "trial") return "on trial, counted start " + std::to_string(s.trial);
  if (s.why == "confirmed") return "confirmed";
  if (s.why == "rollback")
    return "rollback: the current bundle " + (s.current ? "\"" + PrintableText(*s.current) + "\"" : "(absent)") +
           " had failed";
  if (s.why == "last-resort") return "last resort: the old bundle failed too";
  if (s.why == "unreadable") return "the record could not be read";
  if (s.why == "uncounted") return "the start could not be counted";
  // A word not listed above is shown as recorded, made printable first because it comes from the
  // stored history.
  return PrintableText(s.why);
}

}  // namespace

// Unlike startLine, this passes recorded strings on without PrintableText and gives the raw word
// for why, so scripts can compare exact values. The trial count is null unless why is "trial",
// which keeps a count from being read where it has no meaning.
Json startJson(const start_history::Start& s) {
  return Json::object()
      .set("id", s.id)
      .set("time", s.time)
      .set("binaryVersion", s.binaryVersion)
      .set("pid", s.pid)
      .set("reload", s.reload)
      .set("why", s.why)
      .set("trial", s.why == "trial" ? Json(s.trial) : Json())
      .set("retry", s.retry)
      .set("bundle", s.bundleName())
      .set("current", s.current)
      .set("from", s.from)
      .set("location", s.location)
      .set("outcome", s.outcome())
      .set("mounted", s.mounted)
      .set("confirmed", s.confirmed)
      .set("confirmedInPlace", s.confirmedInPlace)
      .set("fatal", s.fatal)
      .set("endedBySignal", s.endedBySignal)
      .set("reason", s.reason)
      .set("position", s.position)
      .set("counts", start_history::verdictName(s.verdict));
}

// The fixed part always comes first and the optional parts follow in a set order: in place,
// reason, failed mark. A confirmed launch of "main" with pid 41 reads: launch pid 41 "main"
// (confirmed): and then the outcome.
std::string startLine(const start_history::Start& s) {
  std::string line = PrintableText(s.time) + "  " + (s.reload ? "reload" : "launch") + " pid " + std::to_string(s.pid) +
                     "  \"" + PrintableText(s.bundleName()) + "\" (" + whyText(s) + "): " + s.outcome();
  if (s.confirmed && s.confirmedInPlace) line += " in place of the failed current bundle";
  if (s.reason) line += ": " + PrintableText(*s.reason);
  if (s.verdict == bundle_record::Verdict::failed) line += " [a failed start]";
  return line;
}

// The key is the bundle's folder name, which runHistory matches against a start's bundleName(). If
// two installs name the same folder, emplace keeps the first. A failed read gives an empty map and
// no message.
std::map<std::string, release_state::Installed> releaseInstalls() {
  std::map<std::string, release_state::Installed> found;
  Result<std::vector<release_state::Installed>> all = release_state::installed();
  if (all.ok())
    for (release_state::Installed& i : *all) found.emplace(i.folder, std::move(i));
  return found;
}

Json releaseInstallJson(const release_state::Installed& i) {
  return Json::object()
      .set("release", i.releaseId)
      .set("channel", i.channel)
      .set("transfer", i.transfer ? release_state::transferJson(*i.transfer) : Json());
}

// Both recorded names go through PrintableText, as this text is meant for a terminal;
// releaseInstallJson passes them on as they are.
std::string releaseInstallText(const release_state::Installed& i) {
  std::string text = "release " + PrintableText(i.releaseId) + " of " + PrintableText(i.channel);
  if (i.transfer) return text + ": " + release_state::transferText(*i.transfer);
  return text + " (how its files came was not recorded)";
}

// An unreadable part of the history is reported within the output, as text or as the "error"
// value, and the exit status stays 0. Only a stray operand makes the command fail.
Exit runHistory(const Invocation& invocation) {
  if (!invocation.operands.empty()) return usageError("history takes no arguments", "history");
  start_history::History history = start_history::read();
  // The update a start ran first: the release install of its folder, on the first start of it.
  std::map<std::string, release_state::Installed> installs = releaseInstalls();
  std::set<std::string> seen;
  // Has a side effect: the first call for an installed bundle marks it as seen, and later calls
  // for it return null. So call it once per start, in history order. With installs for A and B,
  // the starts A, B, B, A give an update for the first two only. The pointer leads into installs,
  // which must stay unchanged while it is used.
  auto updateOf = [&](const start_history::Start& s) -> const release_state::Installed* {
    auto found = installs.find(s.bundleName());
    if (found == installs.end() || !seen.insert(s.bundleName()).second) return nullptr;
    return &found->second;
  };
  if (invocation.has("--json")) {
    Json starts = Json::array();
    for (const start_history::Start& s : history.starts) {
      const release_state::Installed* update = updateOf(s);
      Json start = startJson(s);
      // The key is left out, not set to null, for a start that was not the first of a release
      // install.
      if (update) start.set("update", releaseInstallJson(*update));
      starts.push(std::move(start));
    }
    std::fputs(jsonAnswer().set("path", history.path).set("error", history.error).set("starts", starts).text().c_str(),
               stdout);
    return kExitOK;
  }
  if (history.error) std::printf("(part of the history cannot be read: %s)\n", PrintableText(*history.error).c_str());
  // This can follow the message above when nothing at all could be read; the loop below then
  // prints nothing.
  if (history.starts.empty()) std::printf("No starts recorded in %s\n", PrintableText(history.path).c_str());
  for (const start_history::Start& s : history.starts) {
    std::printf("%s\n", startLine(s).c_str());
    if (const release_state::Installed* update = updateOf(s))
      std::printf("    first start of %s\n", releaseInstallText(*update).c_str());
  }
  return kExitOK;
}

}  // namespace device_tool
