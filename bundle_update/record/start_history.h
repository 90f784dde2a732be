// The start history: one entry for each start and reload of the shell, kept beside the record (never
// in its keys): when, under which binary version, which bundle ran and why, and how the start ended:
// mounted, confirmed, or through the fatal path with the reason and the script position.
//
// It lives in Library/Preferences/startHistory.0 and .1 of the container (platform/foundation/
// entry_log.h): appended to without a sync, so that it costs a start one small write and no flush;
// it survives a kill at any moment, and a power cut loses at most its newest entries. The last
// kKeptStarts starts are kept. Writing never fails a start: a history that cannot be written is said
// once in the log, and the start goes on.
//
// REQUIRES: nothing; any thread. The writers are the shell's process (one per container); any process
// may read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bundle_update/record/bundle_record.h"
#include "platform/foundation/ns_url.h"
#include "platform/foundation/status.h"

namespace start_history {

inline constexpr int kKeptStarts = 200;

struct Start {
  int64_t id = 0;    // the history's own number for the start, rising
  std::string time;  // UTC, ISO 8601 with milliseconds
  std::string binaryVersion;
  int64_t pid = 0;
  bool reload = false;  // a reload of the running shell, not a launch
  // Why it ran what it ran: "fresh-record" (a reset or first launch), "trial" (a counted start of a
  // bundle on trial, number `trial`), "confirmed", "rollback" (the old bundle in place of a failed
  // current one), "last-resort" (the built-in bundle once the old one failed too), "uncounted" (the
  // count could not be written: the old bundle ran). A start whose record could not be read is not
  // recorded: the folder they share cannot be used then, and nothing is made in it.
  std::string why;
  int64_t trial = 0;
  int64_t retry = 0;                    // the counter the start decided on
  std::optional<std::string> bundle;    // the name run; absent when the record held none
  std::optional<std::string> current;   // the record's current name, for a rollback's failed bundle
  std::string from;                     // "current", "old" or "built-in"
  std::optional<std::string> location;  // the location handed to the runtime
  std::optional<std::string> boot;      // the machine's boot it ran in
  // How it ended, as far as it is known: a start that was killed, or still runs, has none.
  std::optional<std::string> mounted;    // the time of its mount
  std::optional<std::string> confirmed;  // the time of its working mark
  bool confirmedInPlace = false;         // that mark was the old bundle's, in place of the failed current
  std::optional<std::string> fatal;      // the time it ended through the fatal path
  std::optional<std::string> reason;     // the fatal path's reason
  std::optional<std::string> position;   // the script position in it, "<url>:<line>[:<column>]"
  bool fatalMounted = false;             // the fatal end came after the mount
  std::optional<int64_t> msSinceMount;   // and this long after it
  bool endedBySignal = false;            // SIGINT or SIGTERM ended the shell
  bool installedAfter = false;           // setNewBundle installed a bundle during it, after its choice
  // How the crash rules count it, as far as the history tells: a start with no end recorded counts as
  // neutral here until a later start shows it over.
  bundle_record::Verdict verdict = bundle_record::Verdict::neutral;

  // "ended by the fatal path", "confirmed", "mounted, then ended by a signal", "ended by a signal before
  // it mounted", "mounted" or "no outcome recorded".
  std::string outcome() const;
  // `bundle`, or "default" when the built-in bundle ran.
  std::string bundleName() const;
};

// Each called where the start happens; none throws or fails the caller. An outcome belongs to the
// start this process recorded last.
void recordStart(const bundle_record::Choice& choice);
void recordMounted();
void recordConfirmed(bool inPlaceOfTheFailed);
void recordFatal(const std::string& reason, bool mounted, int64_t msSinceMount = 0);
void recordEndedBySignal();
void recordInstall(const std::string& name);

struct History {
  std::vector<Start> starts;         // oldest first, at most kKeptStarts
  std::string path;                  // the history's first file
  std::optional<std::string> error;  // a file that could not be read
};
History read();
// The newest starts only: those that the last kRecentBytes of the history hold (a few dozen), for a
// start's crash rules, at a cost that does not grow with the history.
inline constexpr size_t kRecentBytes = 8 * 1024;
History readRecent();

// The history as the crash rules read it: each start with how it ended (bundle_record::Verdict).
// `newestEnded` tells whether the newest start has ended (no shell runs it), so that a start without a
// mount counts as failed only once it is over; a start of this process never does. Not known when a
// file of the history cannot be read or written.
bundle_record::Past past(const History& history, bool newestEnded);
// "failed", "neutral" or "good".
const char* verdictName(bundle_record::Verdict verdict);
// How `start`, followed by `next` (nothing: the newest, over when `ended`), ended.
bundle_record::Verdict verdictOf(const Start& start, const Start* next, bool ended);

// For a test that stands for many processes in one: the starts recorded from now on are a new
// process's, with this pid, the first of them a launch.
void beginProcessForTesting(int64_t pid);

// The newest start of `bundle` ("default" for the built-in one) that ended through the fatal path.
const Start* lastFailure(const History& history, std::string_view bundle);

// Clears the history: both files are emptied in place and made durable, so that a running shell,
// which keeps appending through the file it has open, goes on writing where readers look. Anything
// else at their names (a link, a pipe) is removed, never followed. Missing files are no error.
Status erase();

}  // namespace start_history
