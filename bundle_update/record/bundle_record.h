// The bundle record: which bundle is current, which one last worked, and how often the current one
// has started without confirming that it works.
//
// The record is the settings suite "bundleSettings" with four keys: "binaryVersion" (the shell binary
// version the record was last reset under), "current" (the bundle to run), "old" (the last bundle known
// to work, the rollback target) and "retry" (starts of "current" without a working mark; -1 is the
// working mark). "default" names the built-in bundle; any other name is a folder under
// Documents/bundles/.
//
// Beside the four keys the shell reads the start history (start_history.h), so that neither a
// confirmed bundle that crashes nor the bundle that is rolled back to can hold the application in a
// crash loop. A start failed when it ended through the fatal path before its mount or within
// kFailureWindowMs after it, or when the history shows that it chose its bundle and never mounted in
// the same boot. A streak is the run of failed starts of one bundle in one role (current, or old in
// place of the failed current), across its working mark, ended by a good start, an install or a reset.
// A confirmed current bundle whose streak reaches kCurrentStreakLimit has failed (the start stores a
// counter above 1, as the four keys say it); the old bundle in its place runs until its own streak
// reaches kOldStreakLimit, and then the built-in bundle runs as the last resort until an install or a
// reset, unless the built-in bundle's own starts failed. With no history, the four keys alone decide,
// so a record of a shell that kept none reads as its keys say.
//
// This is the record's one owner: the selection, the script module and tavrel-device all read and
// write it through the functions below, and nothing else knows its keys. It needs no script runtime.
// What a start runs is one pure decision (`decide`); the writes are short sequences, each in one
// transaction of the store, so that no other writer of this or any other process comes between a
// read and the write that depends on it.
//
// REQUIRES: nothing; every function may be called from any thread. None raises: what the store raises
// comes back as a Status whose message is the store's reason (guardStore is the one place that turns
// the one into the other).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/ns_url.h"
#include "platform/foundation/ns_user_defaults.h"
#include "platform/foundation/status.h"

namespace bundle_record {

// The shell binary version the record is compared with, "1.0.0".
std::string binaryVersion();
// The settings suite that holds the record, "bundleSettings"; the script module opens its store by it.
const char* suiteName();
// The bundle name that stands for the built-in bundle, "default".
std::string builtInName();

// True when a bundle with this "retry" value has been started too often without a working mark.
bool isCurrentFailed(int64_t retry);

// The four values as stored. A missing string is absent; a missing "retry" reads as 0.
struct Record {
  std::optional<std::string> binaryVersion, current, old;
  std::optional<int64_t> retry;
  int64_t retryValue() const { return retry.value_or(0); }
  bool empty() const { return !binaryVersion && !current && !old && !retry; }
};

// The entry of the record a start takes its bundle name from; the built-in bundle as the last resort.
enum class Entry { current, old, builtIn };
// The key of `entry`, "current" or "old", or "built-in", for messages.
const char* entryName(Entry entry);

// Why a start runs what it runs.
enum class Reason {
  reset,       // the record was written under another binary version, or there is none: it is reset
  unreadable,  // the record could not be read: the built-in bundle runs, nothing is reset or counted
  confirmed,   // the working mark is set: the current bundle runs, uncounted
  trial,       // the current bundle is on trial: it runs and the start is counted
  failed,      // the current bundle has failed: the old bundle runs and the start is counted
  uncounted,   // the start should have been counted and could not be: the old bundle runs
  lastResort,  // the current bundle has failed and the old one failed in its place: the built-in bundle runs
};

// A start that ended through the fatal path this long after its mount still failed: a bundle that
// breaks at its start does so within seconds of showing its first screen (its first effects, timers
// and requests), while a crash long after it comes from what the user did, which a rollback to an
// older bundle would not mend.
inline constexpr int64_t kFailureWindowMs = 60 * 1000;
// Failed starts in a row that fail a confirmed current bundle, and the old bundle in its place.
inline constexpr int kCurrentStreakLimit = 3;
inline constexpr int kOldStreakLimit = 2;
// How many of the newest starts "failing: n of the last 3 starts failed" looks at.
inline constexpr int kRecentStarts = 3;

// --- What the start history says

// How a start ended, as the crash rules count it.
enum class Verdict {
  failed,   // the fatal path before its mount or within kFailureWindowMs after it, or no mount in its boot
  neutral,  // a reload, a signal before its mount, or nothing the history can tell: a streak stays
  good,     // any other start that mounted
};

// One earlier start, as the start history recorded it.
struct PastStart {
  bool sameVersion = true;             // made under this binary version
  bool fresh = false;                  // it reset the record
  Entry from = Entry::current;         // where its bundle came from: current, old, or the last resort
  std::string bundle;                  // what ran; "default" for the built-in bundle
  std::optional<std::string> current;  // the record's current name then
  int64_t retry = 0;                   // the counter it decided on
  bool installedAfter = false;         // an install came after its choice: a trial began after it
  Verdict verdict = Verdict::neutral;
};

// The starts before this one, oldest first. Unknown when the history cannot be read: the four keys
// alone decide then.
struct Past {
  bool known = false;
  std::optional<std::string> error;  // why it is not known, when it is not
  std::vector<PastStart> starts;
};

// What the past says of the record's bundles since the current one was installed or the record reset.
struct Streaks {
  int current = 0;               // failed starts in a row of the current bundle as the current one
  int old = 0;                   // of the old bundle in place of the failed current one
  bool builtInFailed = false;    // a start of the built-in bundle failed
  bool lastResortBegun = false;  // a start ran the built-in bundle as the last resort
  int recent = 0;                // the newest starts looked at, at most kRecentStarts
  int recentFailed = 0;          // how many of them failed
};

// What one start runs, and why.
struct Choice {
  Reason reason = Reason::reset;
  Record record;              // the values the start decides on: after a reset, the reset's values
  int64_t retry = -1;         // the counter the decision is made on, read before the start's count
  bool failed = false;        // isCurrentFailed(retry)
  bool counted = false;       // the start stores countedRetry
  int64_t countedRetry = -1;  // retry + 1, stopping at the counter's maximum
  Streaks streaks;            // what the history said; all zero when it is not known
  bool historyKnown = false;
  // The confirmed current bundle failed kCurrentStreakLimit starts in a row: the start decides on, and
  // counts from, retry 2, as if its counter had reached it.
  bool failedByStreak = false;
  // The old bundle runs on although its streak reached kOldStreakLimit: the built-in bundle, the last
  // resort, failed too.
  bool noneKnownToWork = false;
  Entry from = Entry::current;
  std::optional<std::string> name;  // the bundle name to run; absent when the entry holds none

  // True when the built-in bundle runs: the name is "default", or absent.
  bool runsBuiltIn() const;
};

// The decision of a start on a record that was read, and what the history says of the starts before
// it; nothing stands for a record that could not be.
Choice decide(const std::optional<Record>& record, const Past& past = {});
// The streaks of `record`'s bundles in `past`.
Streaks streaksOf(const Record& record, const Past& past);

// The record's state after a choice, for people: what `status` calls it.
enum class State { firstLaunch, unreadable, working, onTrial, failed, lastResort };
State stateOf(const Choice& choice);
// "first-launch", "unreadable", "working", "on-trial", "failed", "last-resort".
const char* stateCode(State state);
// The start that `planned` becomes when its count cannot be written: a bundle on trial must not run
// uncounted, so the old bundle runs, as it would once the current one had failed.
Choice withoutCount(const Choice& planned);

// The longest name in bytes: one path component (NAME_MAX).
inline constexpr size_t kMaxNameBytes = 255;
// Ok when `name` can form a location: exactly one path component of well-formed text, at most
// kMaxNameBytes bytes; else why not ("it holds a \"/\"", ...). The one rule for every name:
// setNewBundle, downloads and the tool; names are compared exactly and stored as given, never
// normalised.
Status checkName(std::string_view name);
// The location of the built-in bundle, the package resource main.jsbundle; nothing when it is absent.
std::optional<NSURL> builtInLocation();
// The location a name forms: the built-in bundle for "default", otherwise
// Documents/bundles/<name>/index.ios.bundle. Nothing for an absent name or whenever locationProblem
// is not ok.
std::optional<NSURL> locationForName(const std::optional<std::string>& name);
// Ok when `name` forms a location here; else why not: its name problem, no documents folder, or a
// symbolic link at Documents or Documents/bundles, which would lead the location out of the container
// (a link further below is refused when the bundle is read).
Status locationProblem(std::string_view name);
// The location a start of `choice` runs: the built-in bundle for an absent name.
std::optional<NSURL> locationOf(const Choice& choice);

// --- Reading and writing

// Runs `work`, which uses a store, and returns what the store raised in it as an error with the
// store's reason as its message; ok when it raised nothing. REQUIRES: `work` raises nothing else.
Status guardStore(const std::function<void()>& work);

// The selection of one start: reads the record, decides on it and `past`, and resets or counts it, all
// in one transaction. What failed is reported and the start goes on with what it has.
struct Selection {
  Choice choice;
  Status readStatus;   // not ok: the record could not be read (the choice is `unreadable`)
  Status writeStatus;  // not ok: the reset or the count could not be written
};
Selection beginStart(const Past& past);

// The record as the store holds it, read in one transaction of the store opened anew.
Result<Record> read();

// Installs `name` as the current bundle, on trial, with the previous current as "old" when it had
// confirmed itself. False, writing nothing, when `name` is the current name already.
Result<bool> install(const std::optional<std::string>& name);

// The release flow's own install, the one place where it writes the record otherwise than a script's
// install: `name` becomes the current bundle, on trial, and "old" the bundle to fall back to, chosen
// inside the same transaction as the first of: the previous current bundle when it confirmed itself
// and `mayFallBackTo` takes it, the old bundle when `mayFallBackTo` takes it, the built-in bundle;
// never `name` itself.
// False, writing nothing, when `name` is the current name already. REQUIRES: `mayFallBackTo` only
// looks (no store), and says no to a release that is withdrawn or failed here.
Result<bool> installRelease(const std::string& name, const std::function<bool(const std::string&)>& mayFallBackTo);

// When the old bundle is one `mayFallBackTo` no longer takes (a withdrawal was learnt), writes the
// built-in bundle in its place; true when it wrote.
Result<bool> dropOld(const std::function<bool(const std::string&)>& mayFallBackTo);

// Writes the working mark when `running` is where the current bundle is (an absent current is the
// built-in bundle, as the selection ran it). When the current bundle has failed and `running` is the
// downloaded old bundle that runs in its place, says so and writes nothing: the old bundle cannot
// confirm the failed one. Otherwise returns the current name's location and writes nothing; so it
// does once this process is ending through the fatal path (see endingThroughFatalPath).
struct Mark {
  bool written = false;                  // the current bundle's working mark
  bool fallback = false;                 // the old bundle's, in place of the failed current one
  bool ending = false;                   // refused: the process is ending through the fatal path
  std::optional<std::string> current;    // the current name when nothing was written
  std::optional<std::string> old;        // the old name when `fallback`
  std::optional<NSURL> currentLocation;  // its location
};
Result<Mark> markWorking(const std::optional<NSURL>& running);

// Told when this process ends through the fatal path: no working mark is written from then on.
void endingThroughFatalPath();
void allowMarksAgainForTesting();

// --- For tools that only look, or reset

// The record as a tool finds it, without creating, writing or setting aside anything.
struct Inspection {
  // missing: no store, a first launch; readable: the record below is what it holds; damaged: not a
  // store of ours, the next start sets it aside and begins anew; unopenable: cannot be opened or read
  // now, the next start runs the built-in bundle and leaves it.
  using Store = SuiteInspection::State;
  Store store = Store::missing;
  std::string path;      // the store's database file
  std::string error;     // damaged or unopenable: why
  Record record;         // readable: what it holds; damaged: what the next start carries over, or nothing
  bool writable = true;  // readable: whether a start can write to it

  // What the next start does with this store, after `past`.
  Choice next(const Past& past) const;
};
Inspection inspect();

// Deletes the record's six keys in one durable transaction: the four and the fallbackFor and
// fallbackRetry that an earlier shell wrote beside them. Every other key and the file stay as they are;
// safe while a shell runs. Deleting from a store that has no record succeeds.
Status erase();

// True when `name` is the current or the old name of the record. REQUIRES: a readable inspection.
bool names(const Record& record, std::string_view name);

// Runs `commit` inside the record's write transaction unless the record names `name` as the current
// or the old bundle, so that no setNewBundle (of this process or another) lands between the look and
// what `commit` changes. True when `commit` ran; false when the record names `name` (nothing ran); an
// error when the store cannot be opened, read or locked (nothing ran). No store names nothing, and one
// the next start sets aside as damaged names what that start carries over; `commit` then runs without
// a transaction when neither names `name` (no shell has started on a record, so no setNewBundle can
// come); so it does after one look at a store that takes no write
// (nor does it take a setNewBundle). Names are compared exactly.
// REQUIRES: `commit` is short (a rename: every writer of the record waits for it) and does not raise.
Result<bool> whileNotInUse(const std::string& name, const std::function<void()>& commit);

}  // namespace bundle_record
