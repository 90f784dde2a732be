// status: what the shell will run at its next start, and why. The choice, its state and its streaks
// are the record's own decision (bundle_record::decide), made on the record as a read-only inspection
// finds it and on the start history as the shell's start reads it; this file only puts them in words.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

#include "bundle_update/install/bundle_installer.h"
#include "bundle_update/record/bundle_layout.h"
#include "bundle_update/record/bundle_record.h"
#include "bundle_update/record/start_history.h"
#include "platform/foundation/ns_bundle.h"
#include "platform/foundation/ns_path_utilities.h"
#include "tools/history.h"
#include "tools/json_text.h"
#include "tools/running_shell.h"
#include "tools/subcommands.h"

namespace device_tool {

namespace {

using bundle_record::Inspection;
using bundle_record::Reason;

using bundle_record::State;

// What the next start runs.
struct NextStart {
  // The record's decision as it came; the fields below are derived from it.
  bundle_record::Choice choice;
  // explainReset relies on this default: it writes the texts but does not set the state.
  State state = State::firstLaunch;
  std::string stateText;
  const char* runs = "built-in";      // the entry of the record the bundle comes from: built-in, current, old
  std::optional<std::string> bundle;  // the name chosen; absent when the record holds none
  // Must be true whenever `bundle` is absent, because locateBundle and printNext dereference the
  // name once this is false.
  bool builtIn = true;
  std::string because;
  std::optional<NSURL> location;
  std::optional<std::string> path;  // the location's file, when it has one
  // Stays false when there is no location at all, not just when the file is missing.
  bool exists = false;
  std::optional<std::string> problem;  // why there is no location, or what happens with a missing file
};

std::string quotedName(const std::string& name) { return "\"" + PrintableText(name) + "\""; }
std::string quotedName(const std::optional<std::string>& name) { return name ? quotedName(*name) : "(absent)"; }

// Why the next start resets the record.
void explainReset(NextStart& next, const Inspection& found) {
  const bundle_record::Record& record = found.record;
  const std::string version = bundle_record::binaryVersion();
  const char* resetText = "the next start resets the record and runs the built-in bundle";
  if (found.store == Inspection::Store::missing) {
    next.stateText = std::string("first launch: ") + resetText;
    next.because = "there is no store yet";
  } else if (found.store == Inspection::Store::damaged) {
    next.stateText = "first launch: the store is not readable (" + PrintableText(found.error) +
                     "); the next start sets it aside, begins a new record and runs the built-in bundle";
    next.because = "the store is not readable: " + PrintableText(found.error);
  } else if (!record.binaryVersion) {
    next.stateText = std::string("first launch: ") + resetText;
    next.because = "the record holds no binary version";
  } else {
    next.stateText = "first launch: the record was written under binary version " + quotedName(*record.binaryVersion) +
                     ", this shell is " + version + "; " + resetText;
    next.because = "the record's binary version " + quotedName(*record.binaryVersion) + " is not " + version;
  }
  next.because += std::string("; the reset writes binaryVersion=") + version + " current=default old=default retry=-1";
}

// Why a current bundle on trial runs, or why the old one runs in its place when the start cannot be
// counted.
void explainTrial(NextStart& next, const Inspection& found, const std::string& counted) {
  const bundle_record::Choice& choice = next.choice;
  const bundle_record::Record& record = found.record;
  int64_t retry = choice.retry;
  next.state = State::onTrial;
  if (retry == 0)
    next.stateText = "on trial, not started yet: start 1 of 2 comes next";
  else if (retry == 1)
    next.stateText = "on trial, start 1 of 2 counted: start 2 of 2 comes next";
  else
    next.stateText = "on trial, retry " + std::to_string(retry) + ": each start counts one up, failed above 1";
  if (choice.reason == Reason::uncounted) {
    next.stateText += "; but the store takes no write";
    next.because = "the store " + PrintableText(found.path) +
                   " takes no write, so the start cannot be counted, and a bundle on trial never runs "
                   "uncounted: the old bundle " +
                   quotedName(record.old) + " runs";
    return;
  }
  next.because = "retry " + std::to_string(retry) + " is not above 1: the current bundle runs and " + counted;
  if (retry == 1)
    next.because += "; unless it writes the working mark during that start, the start after it runs the old bundle " +
                    quotedName(record.old);
}

// Why the bundle that the record's retry count selects runs: working, failed, the last resort, or on
// trial.
void explainRecordedStart(NextStart& next, const Inspection& found) {
  const bundle_record::Choice& choice = next.choice;
  const bundle_record::Record& record = found.record;
  int64_t retry = choice.retry;
  std::string counted = "the start is counted (retry " + std::to_string(choice.countedRetry) + ")";
  if (choice.reason == Reason::lastResort) {
    next.state = State::failed;
    next.stateText = "failed, and the old bundle failed in its place: the built-in bundle runs as the last resort";
    next.state = State::lastResort;
    next.because = "retry " + std::to_string(retry) + " is above 1: the current bundle " + quotedName(record.current) +
                   " has failed, and the old bundle " + quotedName(record.old) +
                   (choice.streaks.lastResortBegun && choice.streaks.old < bundle_record::kOldStreakLimit
                        ? " failed in its place before; the last resort lasts until an install or a reset; "
                        : " failed " + std::to_string(choice.streaks.old) + " starts in a row in its place (limit " +
                              std::to_string(bundle_record::kOldStreakLimit) + "); ") +
                   (choice.counted ? counted : "the store takes no write, so the start is not counted");
  } else if (choice.reason == Reason::confirmed) {
    next.state = State::working;
    next.stateText = "working";
    next.because = "retry -1 is the working mark: the current bundle runs and the start is not counted";
    if (choice.streaks.current > 0)
      next.because += "; it failed its last " + std::to_string(choice.streaks.current) + " starts, and fails at " +
                      std::to_string(bundle_record::kCurrentStreakLimit) + " in a row";
  } else if (choice.failed) {
    next.state = State::failed;
    next.stateText = "failed, the old bundle runs instead";
    if (choice.noneKnownToWork) next.stateText += "; no bundle is left that is known to work";
    next.because = (choice.failedByStreak ? "the confirmed current bundle " + quotedName(record.current) + " failed " +
                                                std::to_string(choice.streaks.current) + " starts in a row (limit " +
                                                std::to_string(bundle_record::kCurrentStreakLimit) +
                                                "), so it has failed as retry " + std::to_string(retry) + " says"
                                          : "retry " + std::to_string(retry) + " is above 1: the current bundle " +
                                                quotedName(record.current) + " has failed") +
                   " and the old bundle runs; " +
                   (choice.noneKnownToWork ? "it failed " + std::to_string(choice.streaks.old) +
                                                 " starts in a row in its place, but the built-in bundle, the last "
                                                 "resort, failed too; "
                                           : std::string()) +
                   (choice.counted ? counted : "the store takes no write, so the start is not counted");
  } else {
    explainTrial(next, found, counted);
  }
}

// Where the chosen bundle is, whether its file is there, and what the start does when it is not.
void locateBundle(NextStart& next) {
  const bundle_record::Choice& choice = next.choice;
  if (next.builtIn) {
    next.location = bundle_record::builtInLocation();
    if (!next.location)
      next.problem = "the package " + NSBundle::mainBundle().bundlePath() +
                     " has no main.jsbundle: the shell ends through its fatal path at the first start, and keeps the "
                     "bundle it runs at a reload";
  } else if (Status usable = bundle_record::checkName(*next.bundle); !usable.ok()) {
    next.problem = "the name " + quotedName(*next.bundle) + " forms no location (" + usable.message() +
                   "): at a reload the shell keeps the bundle it runs, at the first start it ends through its "
                   "fatal path" +
                   (choice.counted ? "; the start is counted all the same" : "");
  } else {
    next.location = bundle_record::locationForName(next.bundle);
    if (!next.location) {
      Status why = bundle_record::locationProblem(*next.bundle);
      next.problem = "the name " + quotedName(*next.bundle) + " forms no location" +
                     (why.ok() ? std::string() : ": " + PrintableText(why.message()));
    }
  }
  if (next.location) {
    next.path = next.location->path();
    struct stat st {};
    next.exists = next.path && ::stat(next.path->c_str(), &st) == 0 && S_ISREG(st.st_mode);
    if (!next.exists)
      next.problem = std::string("the file is missing: the runtime ends that start through its fatal path") +
                     (choice.counted ? ", and the start counts toward the rollback" : "");
  }
}

NextStart describe(const Inspection& found, const bundle_record::Past& past) {
  NextStart next;
  next.choice = found.next(past);
  next.state = bundle_record::stateOf(next.choice);
  const bundle_record::Choice& choice = next.choice;
  if (choice.reason == Reason::unreadable) {
    next.state = State::unreadable;
    next.stateText = "the store cannot be read (" + PrintableText(found.error) +
                     "): the next start runs the built-in bundle and leaves the store as it is";
    next.because = "the store cannot be read now: " + PrintableText(found.error) +
                   "; a start neither resets nor counts a record it cannot read";
  } else if (choice.reason == Reason::reset) {
    explainReset(next, found);
  } else {
    explainRecordedStart(next, found);
  }
  if (choice.reason != Reason::reset && choice.reason != Reason::unreadable) {
    next.runs = bundle_record::entryName(choice.from);
    if (!choice.name)
      next.because += std::string("; no name is stored under \"") + next.runs + "\", so the built-in bundle runs";
  }
  next.bundle = choice.name;
  next.builtIn = choice.runsBuiltIn();
  locateBundle(next);
  return next;
}

Json recordJson(const bundle_record::Record& record) {
  return Json::object()
      .set("binaryVersion", record.binaryVersion)
      .set("current", record.current)
      .set("old", record.old)
      .set("retry", record.retry);
}

// Everything status reports, gathered once: the text and the JSON are two renderings of these facts.
struct Facts {
  std::string container;
  Inspection found;
  // The running shell's process, if one runs; an error when the system's lock table cannot be read.
  Result<std::optional<pid_t>> shell = std::optional<pid_t>();
  NextStart next;
  std::string bundlesFolder;
  bundle_installer::Listing listing;
  // What the history says: the start the running shell runs, the last starts, and why the bundles
  // the record holds as failed failed. The pointers are into `history`.
  start_history::History history;
  bundle_record::Past past;
  const start_history::Start* runningStart = nullptr;
  const start_history::Start* currentFailure = nullptr;
  const start_history::Start* oldFailure = nullptr;
  size_t firstShown = 0;
  bool currentFailed = false;
  std::map<std::string, release_state::Installed> installs;  // the release flow's folders, by name
  bool recordGone = false;  // a shell runs while the record does not hold its start: reset since it began

  bool isNext(const std::string& name) const { return !next.builtIn && next.bundle == name; }
  // The running shell's process; nothing when none runs or the lock table cannot be read.
  std::optional<pid_t> shellPid() const { return shell.ok() ? *shell : std::nullopt; }
};

// `sizes`: each bundle's size is measured, which walks every folder's whole tree; without it, a listing
// of many folders looks at each once, for its bundle file.
void gather(Facts& s, bool sizes) {
  s.container = NSApplicationContainerPath();
  s.found = bundle_record::inspect();
  const bundle_record::Record& record = s.found.record;
  s.shell = runningShellPid();
  s.history = start_history::read();
  // The newest start is over unless a shell runs it (or it cannot be told whether one does). The
  // rules read what the shell's start reads, so that status says what that start will do.
  s.past = start_history::past(start_history::readRecent(), s.shell.ok() && !*s.shell);
  s.next = describe(s.found, s.past);
  s.bundlesFolder = bundlesFolder();
  std::optional<bundle_record::Record> named;
  if (s.found.store == Inspection::Store::missing) named = bundle_record::Record{};
  if (s.found.store == Inspection::Store::readable || s.found.store == Inspection::Store::damaged) named = record;
  // Who made each folder is not shown: the listing need not read the installer's suite for it.
  s.listing = bundle_installer::list(named, {.sizes = sizes, .origins = false});
  s.installs = releaseInstalls();

  for (const start_history::Start& start : s.history.starts)
    if (s.shellPid() && start.pid == *s.shellPid()) s.runningStart = &start;
  s.currentFailed = s.next.state == State::failed || s.next.state == State::lastResort;
  if (s.currentFailed)
    s.currentFailure = start_history::lastFailure(s.history, record.current.value_or(bundle_record::builtInName()));
  if (s.next.choice.reason == Reason::lastResort || s.next.choice.noneKnownToWork)
    s.oldFailure = start_history::lastFailure(s.history, record.old.value_or(bundle_record::builtInName()));
  constexpr size_t kLastStarts = 5;
  s.firstShown = s.history.starts.size() > kLastStarts ? s.history.starts.size() - kLastStarts : 0;
  s.recordGone = s.shellPid() && s.next.choice.reason == Reason::reset;
}

// The bundles of Documents/bundles/ as status --json lists them.
Json bundlesJson(const Facts& s) {
  const bundle_record::Record& record = s.found.record;
  Json bundles = Json::array();
  for (const bundle_installer::InstalledBundle& b : s.listing.bundles) {
    auto install = s.installs.find(b.name);
    // Set on the object in place: each set() answers the object itself, and a copy of it per bundle
    // costs much in a listing of thousands.
    Json bundle = Json::object();
    bundle.set("name", b.name)
        .set("folder", b.isFolder)
        .set("size", s.listing.sized ? Json(int64_t(b.size)) : Json())
        .set("hasBundleFile", b.hasBundleFile)
        .set("current", record.current == b.name)
        .set("old", record.old == b.name)
        .set("next", s.isNext(b.name));
    if (install != s.installs.end()) bundle.set("release", releaseInstallJson(install->second));
    bundles.push(std::move(bundle));
  }
  return bundles;
}

// A damaged store counts as existing but not readable. Whether it can be written is stated only
// for a readable store, and an error only for a damaged or unopenable one; otherwise the field
// gets an empty Json rather than a false or an empty text.
Json storeJson(const Inspection& found) {
  return Json::object()
      .set("path", found.path)
      .set("exists", found.store != Inspection::Store::missing)
      .set("readable", found.store == Inspection::Store::readable)
      .set("writable", found.store == Inspection::Store::readable ? Json(found.writable) : Json())
      .set("error", found.store == Inspection::Store::damaged || found.store == Inspection::Store::unopenable
                        ? Json(found.error)
                        : Json());
}

// `runs` names the entry of the record and `bundle` the name stored there. So "current" with no
// bundle and builtIn true means that the entry is empty and the built-in bundle steps in.
Json nextJson(const NextStart& next) {
  return Json::object()
      .set("resets", next.choice.reason == Reason::reset)
      .set("runs", next.runs)
      .set("bundle", next.bundle)
      .set("builtIn", next.builtIn)
      .set("because", next.because)
      .set("location", next.location ? Json(next.location->absoluteString()) : Json())
      .set("path", next.path)
      .set("exists", next.exists)
      .set("problem", next.problem);
}

// What the crash rules read in the history, for the next start.
Json crashRulesJson(const Facts& s) {
  const bundle_record::Choice& c = s.next.choice;
  return Json::object()
      .set("historyKnown", s.past.known)
      .set("historyError", s.past.error)
      .set("currentStreak", static_cast<int64_t>(c.streaks.current))
      .set("currentLimit", static_cast<int64_t>(bundle_record::kCurrentStreakLimit))
      .set("oldStreak", static_cast<int64_t>(c.streaks.old))
      .set("oldLimit", static_cast<int64_t>(bundle_record::kOldStreakLimit))
      .set("builtInFailed", c.streaks.builtInFailed)
      .set("failedByStreak", c.failedByStreak)
      .set("noneKnownToWork", c.noneKnownToWork)
      .set("recentFailed", static_cast<int64_t>(c.streaks.recentFailed))
      .set("recent", static_cast<int64_t>(c.streaks.recent));
}

// "failing: n of the last 3 starts failed", or nothing while none of them failed.
std::optional<std::string> failingText(const Facts& s) {
  const bundle_record::Streaks& streaks = s.next.choice.streaks;
  if (streaks.recentFailed == 0) return std::nullopt;
  return "failing: " + std::to_string(streaks.recentFailed) + " of the last " +
         std::to_string(bundle_record::kRecentStarts) + " starts failed";
}

// The facts as one JSON answer, in the layout that status --help describes.
void printJson(const Facts& s) {
  const Inspection& found = s.found;
  const bundle_record::Record& record = s.found.record;
  const std::optional<pid_t> pid = s.shellPid();
  const NextStart& next = s.next;
  const start_history::History& history = s.history;
  const std::string& bundlesFolder = s.bundlesFolder;
  const bundle_installer::Listing& listing = s.listing;
  const start_history::Start* runningStart = s.runningStart;
  const start_history::Start* currentFailure = s.currentFailure;
  const start_history::Start* oldFailure = s.oldFailure;
  size_t firstShown = s.firstShown;
  Json trial;
  if (next.state == State::onTrial && next.choice.reason == Reason::trial && record.retryValue() >= 0)
    trial = Json::object().set("counted", record.retryValue()).set("of", 2);
  Json bundles = bundlesJson(s);
  Json lastStarts = Json::array();
  for (size_t i = firstShown; i < history.starts.size(); ++i) lastStarts.push(startJson(history.starts[i]));
  Json leftovers = Json::array();
  for (const std::string& name : listing.leftovers) leftovers.push(name);
  // Set in place, as each set() answers the object: a copy of it would copy every bundle.
  Json out = jsonAnswer();
  out.set("container", s.container)
      .set("shell", Json::object()
                        .set("running", s.shell.ok() ? Json(pid.has_value()) : Json())
                        .set("pid", pid ? Json(static_cast<int64_t>(*pid)) : Json()))
      .set("store", storeJson(found))
      .set("record", recordJson(record))
      .set("state", bundle_record::stateCode(next.state))
      .set("stateText", next.stateText)
      .set("trial", trial)
      .set("next", nextJson(next))
      .set("crashRules", crashRulesJson(s))
      .set("bundlesFolder", bundlesFolder)
      .set("bundlesError", listing.error)
      .set("sizes", listing.sized)
      .set("bundles", std::move(bundles))
      .set("leftovers", leftovers)
      .set("running", runningStart ? startJson(*runningStart) : Json())
      .set("failure", Json::object()
                          .set("current", currentFailure ? startJson(*currentFailure) : Json())
                          .set("old", oldFailure ? startJson(*oldFailure) : Json()))
      .set("lastStarts", lastStarts)
      .set("historyError", history.error);
  std::fputs(out.text().c_str(), stdout);
}

// Text: the container, the store, the shell, the record.
void printHead(const Facts& s) {
  const std::string& container = s.container;
  const Inspection& found = s.found;
  const bundle_record::Record& record = s.found.record;
  const std::optional<pid_t> pid = s.shellPid();
  const start_history::Start* runningStart = s.runningStart;
  bool recordGone = s.recordGone;

  std::printf("Container:  %s\n", PrintableText(container).c_str());
  std::printf("Store:      %s%s\n", PrintableText(found.path).c_str(),
              found.store == Inspection::Store::missing ? " (not there yet)" : "");
  if (!s.shell.ok())
    std::printf("Shell:      unknown (the system's lock table cannot be read)\n");
  else if (pid && recordGone)
    std::printf(
        "Shell:      running (pid %ld); the record no longer holds the start it runs (it was reset since "
        "that start): its next start or reload begins a new record\n",
        static_cast<long>(*pid));
  else if (pid)
    std::printf("Shell:      running (pid %ld); the record already holds the start it runs\n", static_cast<long>(*pid));
  else
    std::printf("Shell:      not running\n");
  if (found.store == Inspection::Store::readable ||
      (found.store == Inspection::Store::damaged && !found.record.empty())) {
    std::string retry = record.retry ? std::to_string(*record.retry) : "(absent, reads as 0)";
    std::printf("Record:     binaryVersion=%s current=%s old=%s retry=%s\n",
                PrintableTextOr(record.binaryVersion, "(absent)").c_str(),
                PrintableTextOr(record.current, "(absent)").c_str(), PrintableTextOr(record.old, "(absent)").c_str(),
                retry.c_str());
    if (found.store == Inspection::Store::damaged)
      std::printf("  (the next start sets the store aside and carries this record over)\n");
  } else {
    std::printf("Record:     none\n");
  }
  if (runningStart) std::printf("  runs:     %s\n", startLine(*runningStart).c_str());
}

// Text: the state, why a failed bundle failed, and what the next start runs.
void printNext(const Facts& s) {
  const bundle_record::Record& record = s.found.record;
  const NextStart& next = s.next;
  const start_history::Start* currentFailure = s.currentFailure;
  const start_history::Start* oldFailure = s.oldFailure;
  bool currentFailed = s.currentFailed;
  std::printf("State:      %s\n", next.stateText.c_str());
  if (std::optional<std::string> failing = failingText(s)) std::printf("  %s\n", failing->c_str());
  if (!s.past.known)
    std::printf("  the start history cannot be used (%s): the record alone decides\n",
                PrintableText(s.past.error.value_or("")).c_str());
  auto printFailure = [&](const char* label, const std::optional<std::string>& name,
                          const start_history::Start* failure) {
    std::string who = quotedName(name.value_or(bundle_record::builtInName()));
    if (!failure)
      std::printf("%s %s: no fatal end recorded (it was killed, hung, or failed before the history)\n", label,
                  who.c_str());
    else
      std::printf("%s %s ended through the fatal path at %s%s: %s\n", label, who.c_str(),
                  PrintableText(*failure->fatal).c_str(),
                  failure->mounted ? ", after it mounted" : ", before it mounted",
                  PrintableText(failure->reason.value_or("")).c_str());
  };
  if (currentFailed) printFailure("Failed:    ", record.current, currentFailure);
  if (next.choice.reason == Reason::lastResort || next.choice.noneKnownToWork)
    printFailure("Old failed:", record.old, oldFailure);
  std::string what = next.builtIn ? "the built-in bundle" : quotedName(*next.bundle);
  if (next.choice.reason == Reason::reset)
    what = "resets the record, then runs the built-in bundle";
  else if (next.choice.reason == Reason::unreadable)
    what = "runs the built-in bundle and leaves the store as it is";
  else if (!next.bundle)
    what = "runs the built-in bundle, as no name is stored under \"" + std::string(next.runs) + "\"";
  else if (next.choice.reason == Reason::uncounted)
    what = "runs " + what + " (old) in place of the current bundle " + quotedName(record.current) +
           ", whose start cannot be counted";
  else if (next.choice.reason == Reason::lastResort)
    what = "runs the built-in bundle as the last resort, in place of the failed current bundle " +
           quotedName(record.current) + " and the old bundle " + quotedName(record.old);
  else if (next.runs == std::string("old"))
    what = "runs " + what + " (old) in place of the failed current bundle " + quotedName(record.current);
  else
    what = "runs " + what + " (current)";
  std::printf("Next start: %s\n", what.c_str());
  std::printf("  because:  %s\n", next.because.c_str());
  std::printf("  location: %s\n", next.location ? PrintableText(next.location->absoluteString()).c_str() : "none");
  if (next.location) std::printf("  file:     %s\n", next.exists ? "present" : "missing");
  if (next.problem) std::printf("  so:       %s\n", next.problem->c_str());
}

// Text: the bundles in Documents/bundles/ and what the record makes of them.
void printBundles(const Facts& s) {
  const bundle_record::Record& record = s.found.record;
  const std::string& bundlesFolder = s.bundlesFolder;
  const bundle_installer::Listing& listing = s.listing;
  auto isNext = [&](const std::string& name) { return s.isNext(name); };
  std::printf("Bundles in %s%s:\n", PrintableText(bundlesFolder).c_str(),
              listing.sized || listing.bundles.empty() ? "" : " (sizes left out: status --sizes measures them)");
  if (listing.error) std::printf("  (cannot list: %s)\n", PrintableText(*listing.error).c_str());
  if (!listing.error && listing.bundles.empty()) std::printf("  none\n");
  // Each name made printable once, and the lines written out together: a listing may have thousands.
  std::vector<std::string> names;
  names.reserve(listing.bundles.size());
  size_t width = 0;
  for (const bundle_installer::InstalledBundle& b : listing.bundles) {
    names.push_back(PrintableText(b.name));
    width = std::max(width, names.back().size());
  }
  const std::string noBundleFile = std::string("no ") + bundle_layout::kBundleFile;
  std::string lines;
  for (size_t i = 0; i < listing.bundles.size(); ++i) {
    const bundle_installer::InstalledBundle& b = listing.bundles[i];
    std::vector<const char*> notes;
    if (record.current == b.name) notes.push_back("current");
    if (record.old == b.name) notes.push_back("old");
    if (isNext(b.name)) notes.push_back("runs next");
    if (!b.isFolder)
      notes.push_back("not a folder");
    else if (!b.hasBundleFile)
      notes.push_back(noBundleFile.c_str());
    lines += "  ";
    lines += names[i];
    if (listing.sized) {
      std::string size = sizeText(b.size);
      lines.append(width - names[i].size() + 2 + 10 - std::min<size_t>(10, size.size()), ' ');
      lines += size;
    } else if (!notes.empty()) {
      lines.append(width - names[i].size(), ' ');
    }
    for (size_t n = 0; n < notes.size(); ++n) {
      lines += n == 0 ? "  " : ", ";
      lines += notes[n];
    }
    lines += '\n';
    if (auto install = s.installs.find(b.name); install != s.installs.end())
      lines += "  " + std::string(width, ' ') + "  " + releaseInstallText(install->second) + "\n";
  }
  std::fputs(lines.c_str(), stdout);
  for (const std::string& name : listing.leftovers)
    std::printf("  %s  left by an interrupted install or removal; the next install-bundle removes it\n",
                PrintableText(name).c_str());
}

// Text: the last starts of the history.
void printStarts(const Facts& s) {
  const start_history::History& history = s.history;
  size_t firstShown = s.firstShown;
  std::printf("Last starts (tavrel-device history shows all):\n");
  if (history.error) std::printf("  (part of the history cannot be read: %s)\n", PrintableText(*history.error).c_str());
  if (history.starts.empty()) std::printf("  none recorded\n");
  for (size_t i = firstShown; i < history.starts.size(); ++i)
    std::printf("  %s\n", startLine(history.starts[i]).c_str());
}

}  // namespace

Exit runStatus(const Invocation& invocation) {
  if (!invocation.operands.empty()) return usageError("status takes no arguments", "status");
  // Only looks: the documents folder that a start makes stays unmade until one does.
  NSDirectoryLookupsMakeNothing();
  NSBundle::setMainBundlePath(tavrelPackagePath());
  Facts facts;
  gather(facts, invocation.has("--sizes"));
  if (invocation.has("--json")) {
    printJson(facts);
    return kExitOK;
  }
  printHead(facts);
  printNext(facts);
  printBundles(facts);
  printStarts(facts);
  return kExitOK;
}

}  // namespace device_tool
