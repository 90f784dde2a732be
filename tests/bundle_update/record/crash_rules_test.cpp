// The crash rules as one pure decision: a record and the starts before it in, the bundle to run and
// the explanation out. Rows with no history are the four keys' own rules; the others add what the
// history says. How a start's end reads as failed, neutral or good is the second table.
#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

#include "bundle_update/record/bundle_record.h"
#include "bundle_update/record/start_history.h"

namespace {

using bundle_record::Entry;
using bundle_record::Past;
using bundle_record::PastStart;
using bundle_record::Reason;
using bundle_record::Record;
using bundle_record::Verdict;
using V = Verdict;

// Builds a record from its four keys in the order current, old, retry, version. An empty optional
// is a key the record does not hold, which differs from a value: a missing `retry` and a `retry`
// of 0 are separate rows, though both decide on 0. The default version is the one the decision
// rows take as the running binary's; the row that passes "0.9" is reset.
Record record(std::optional<std::string> current, std::optional<std::string> old, std::optional<int64_t> retry,
              std::optional<std::string> version = "1.0.0") {
  Record r;
  r.binaryVersion = std::move(version);
  r.current = std::move(current);
  r.old = std::move(old);
  r.retry = retry;
  return r;
}

// A start of `bundle` from `from` while the record's current name was `current`, decided on `retry`.
PastStart ran(const std::string& bundle, Entry from, const std::string& current, int64_t retry, Verdict verdict) {
  // Fields not set here keep their defaults. The wrappers `fresh`, `installedDuring` and
  // `otherVersion` each change one of those, so a row shows only what is special about a start.
  PastStart s;
  s.bundle = bundle;
  s.from = from;
  s.current = current;
  s.retry = retry;
  s.verdict = verdict;
  return s;
}
// A start from the current entry runs the very bundle the record names as current, so one name
// fills both fields.
PastStart asCurrent(const std::string& b, int64_t retry, Verdict v) { return ran(b, Entry::current, b, retry, v); }
// The bundle that ran comes first and the failed current one second. `inPlace("A", "B", 2, F)`
// reads: A ran from the old entry while B was current, the counter stood at 2, and that start
// failed. Swapping the names would file the failure under the wrong current bundle, and a streak
// is tied to that name.
PastStart inPlace(const std::string& old, const std::string& failed, int64_t retry, Verdict v) {
  return ran(old, Entry::old, failed, retry, v);
}
// Takes only the failed current bundle's name, because what ran is the built-in bundle. The entry
// `builtIn` keeps such a start apart from one where "default" is itself the current or old name.
PastStart lastResort(const std::string& failed, int64_t retry, Verdict v) {
  return ran("default", Entry::builtIn, failed, retry, v);
}
// The start that follows a reset: the built-in bundle as current with the counter at -1. Apart
// from the flag it equals any confirmed start of the built-in bundle, so the flag alone can end a
// streak here. In the stale history row four failed starts stand in a line, but only the flagged
// one and the one after it count, which is below three.
PastStart fresh(Verdict v) {
  PastStart s = asCurrent("default", -1, v);
  s.fresh = true;
  return s;
}
// Marks that an install happened while this start ran. Its failures then belong to what was there
// before the install, so three failed starts with this mark on the newest leave the confirmed
// bundle running.
PastStart installedDuring(PastStart s) {
  s.installedAfter = true;
  return s;
}
// Takes a start out of the running binary version. With two of three failed starts marked so, one
// is left to count and the bundle is kept.
PastStart otherVersion(PastStart s) {
  s.sameVersion = false;
  return s;
}

// Makes a known history. The starts are listed oldest first, so the last one in a row is the start
// just before the decision; reversing them would change which streak is the newest.
Past history(std::vector<PastStart> starts) { return Past{true, std::nullopt, std::move(starts)}; }
const Past kNoHistory{};

// One case of the decision table: the inputs, then the whole expected choice. The rows use
// designated initializers, which C++ requires in the order of declaration, so moving a field here
// means moving it in the rows too.
struct Row {
  const char* what;
  Record record;
  Past past;
  std::string runs;  // "default" for the built-in bundle
  Reason reason;
  int64_t retry;         // the counter the start decides on
  int64_t countedRetry;  // what it stores; -1 when it is not counted
  // True where three failed starts in the history, not the stored counter, fail a confirmed
  // bundle. Those rows have -1 in the record yet decide on 2 and store 3, so the following starts
  // find a counter that already says failed.
  bool failedByStreak = false;
  // True where the old bundle failed in its place and the built-in one has failed as well, so
  // there is no better choice left and the old bundle runs again.
  bool noneKnownToWork = false;
};

class Decision : public ::testing::TestWithParam<Row> {};

TEST_P(Decision, RunsTheBundleTheRulesGiveAndSaysWhy) {
  const Row& row = GetParam();
  bundle_record::Choice c = bundle_record::decide(row.record, row.past);
  // The name is dereferenced only when the choice is not the built-in bundle, since it is an
  // optional.
  EXPECT_EQ(c.runsBuiltIn() ? "default" : *c.name, row.runs);
  // Compared as integers so that a mismatch prints readable numbers.
  EXPECT_EQ(static_cast<int>(c.reason), static_cast<int>(row.reason));
  EXPECT_EQ(c.retry, row.retry);
  // The stored counter is compared only when the start is counted; otherwise -1 takes its place,
  // as in the confirmed and reset rows. An uncounted choice must therefore be expected as -1
  // whatever its `countedRetry` holds.
  EXPECT_EQ(c.counted ? c.countedRetry : -1, row.countedRetry);
  // Not a column of the table: it follows from the counter the start decides on. A last resort on
  // 4 must thus still report the current bundle as failed, even though the reason is a different
  // one.
  EXPECT_EQ(c.failed, bundle_record::isCurrentFailed(row.retry));
  EXPECT_EQ(c.failedByStreak, row.failedByStreak);
  EXPECT_EQ(c.noneKnownToWork, row.noneKnownToWork);
  EXPECT_EQ(c.historyKnown, row.past.known);
}

// Short names for the verdicts, used by both tables.
const V F = V::failed, N = V::neutral, G = V::good;

// In these rows a counter of -1 means confirmed, 0 and 1 are trial starts, and from 2 on the
// current bundle counts as failed. A counted start stores the counter plus one, so 2 becomes 3.
// The history shifts this at two points: two failed starts of the old bundle in its place lead to
// the built-in one, and three failed starts in a row fail a confirmed bundle. Neutral starts are
// passed over in a streak, while a good one ends it.
const Row kDecisions[] = {
    // The four keys alone, as a shell that kept no history left them.
    {.what = "an empty record is reset",
     .record = Record{},
     .past = kNoHistory,
     .runs = "default",
     .reason = Reason::reset,
     .retry = -1,
     .countedRetry = -1},
    {.what = "another binary version is reset",
     .record = record("B", "A", 5, "0.9"),
     .past = kNoHistory,
     .runs = "default",
     .reason = Reason::reset,
     .retry = -1,
     .countedRetry = -1},
    {.what = "a confirmed bundle runs uncounted",
     .record = record("B", "A", -1),
     .past = kNoHistory,
     .runs = "B",
     .reason = Reason::confirmed,
     .retry = -1,
     .countedRetry = -1},
    {.what = "a new install runs, counted",
     .record = record("B", "A", 0),
     .past = kNoHistory,
     .runs = "B",
     .reason = Reason::trial,
     .retry = 0,
     .countedRetry = 1},
    {.what = "a missing counter is a new install",
     .record = record("B", "A", std::nullopt),
     .past = kNoHistory,
     .runs = "B",
     .reason = Reason::trial,
     .retry = 0,
     .countedRetry = 1},
    {.what = "the second trial start still runs it",
     .record = record("B", "A", 1),
     .past = kNoHistory,
     .runs = "B",
     .reason = Reason::trial,
     .retry = 1,
     .countedRetry = 2},
    {.what = "the third runs the old bundle",
     .record = record("B", "A", 2),
     .past = kNoHistory,
     .runs = "A",
     .reason = Reason::failed,
     .retry = 2,
     .countedRetry = 3},
    {.what = "a failed bundle with the built-in old one",
     .record = record("B", "default", 7),
     .past = kNoHistory,
     .runs = "default",
     .reason = Reason::failed,
     .retry = 7,
     .countedRetry = 8},
    {.what = "a failed built-in current bundle rolls back to a downloaded one",
     .record = record("default", "A", 2),
     .past = kNoHistory,
     .runs = "A",
     .reason = Reason::failed,
     .retry = 2,
     .countedRetry = 3},
    {.what = "with no history the old bundle runs on and on",
     .record = record("B", "A", 40),
     .past = kNoHistory,
     .runs = "A",
     .reason = Reason::failed,
     .retry = 40,
     .countedRetry = 41},

    // The old bundle in place of the failed current one.
    {.what = "a quiet old bundle that mounts runs on",
     .record = record("B", "A", 9),
     .past = history({asCurrent("B", 0, F), asCurrent("B", 1, F), inPlace("A", "B", 2, G), inPlace("A", "B", 3, G),
                      inPlace("A", "B", 4, G)}),
     .runs = "A",
     .reason = Reason::failed,
     .retry = 9,
     .countedRetry = 10},
    {.what = "one failed start in its place is not enough",
     .record = record("B", "A", 3),
     .past = history({asCurrent("B", 0, F), asCurrent("B", 1, F), inPlace("A", "B", 2, F)}),
     .runs = "A",
     .reason = Reason::failed,
     .retry = 3,
     .countedRetry = 4},
    {.what = "two failed starts in its place give the last resort",
     .record = record("B", "A", 4),
     .past = history({asCurrent("B", 0, F), asCurrent("B", 1, F), inPlace("A", "B", 2, F), inPlace("A", "B", 3, F)}),
     .runs = "default",
     .reason = Reason::lastResort,
     .retry = 4,
     .countedRetry = 5},
    {.what = "neutral starts between them do not break the streak",
     .record = record("B", "A", 5),
     .past = history({inPlace("A", "B", 2, F), inPlace("A", "B", 3, N), inPlace("A", "B", 4, F)}),
     .runs = "default",
     .reason = Reason::lastResort,
     .retry = 5,
     .countedRetry = 6},
    {.what = "a good start between them does",
     .record = record("B", "A", 5),
     .past = history({inPlace("A", "B", 2, F), inPlace("A", "B", 3, G), inPlace("A", "B", 4, F)}),
     .runs = "A",
     .reason = Reason::failed,
     .retry = 5,
     .countedRetry = 6},
    {.what = "the last resort lasts once its streak is out of sight",
     .record = record("B", "A", 30),
     .past = history({lastResort("B", 28, G), lastResort("B", 29, G)}),
     .runs = "default",
     .reason = Reason::lastResort,
     .retry = 30,
     .countedRetry = 31},
    {.what = "a built-in current bundle whose starts failed is no last resort",
     .record = record("default", "A", 4),
     .past = history({asCurrent("default", 0, F), asCurrent("default", 1, F), inPlace("A", "default", 2, F),
                      inPlace("A", "default", 3, F)}),
     .runs = "A",
     .reason = Reason::failed,
     .retry = 4,
     .countedRetry = 5,
     .failedByStreak = false,
     .noneKnownToWork = true},
    {.what = "a quiet built-in current bundle is",
     .record = record("default", "A", 4),
     .past = history({asCurrent("default", 0, G), asCurrent("default", 1, G), inPlace("A", "default", 2, F),
                      inPlace("A", "default", 3, F)}),
     .runs = "default",
     .reason = Reason::lastResort,
     .retry = 4,
     .countedRetry = 5},
    {.what = "a last resort that failed gives the old bundle back",
     .record = record("B", "A", 5),
     .past = history({inPlace("A", "B", 2, F), inPlace("A", "B", 3, F), lastResort("B", 4, F)}),
     .runs = "A",
     .reason = Reason::failed,
     .retry = 5,
     .countedRetry = 6,
     .failedByStreak = false,
     .noneKnownToWork = true},

    // The confirmed current bundle.
    {.what = "two failed starts of a confirmed bundle keep it",
     .record = record("B", "A", -1),
     .past = history({asCurrent("B", -1, G), asCurrent("B", -1, F), asCurrent("B", -1, F)}),
     .runs = "B",
     .reason = Reason::confirmed,
     .retry = -1,
     .countedRetry = -1},
    {.what = "the third fails it at once",
     .record = record("B", "A", -1),
     .past = history({asCurrent("B", -1, F), asCurrent("B", -1, F), asCurrent("B", -1, F)}),
     .runs = "A",
     .reason = Reason::failed,
     .retry = 2,
     .countedRetry = 3,
     .failedByStreak = true},
    {.what = "the trial and the confirmed starts are one run",
     .record = record("B", "A", -1),
     .past = history({asCurrent("B", 0, F), asCurrent("B", 1, F), asCurrent("B", -1, F)}),
     .runs = "A",
     .reason = Reason::failed,
     .retry = 2,
     .countedRetry = 3,
     .failedByStreak = true},
    {.what = "a good start ends the run",
     .record = record("B", "A", -1),
     .past = history({asCurrent("B", -1, F), asCurrent("B", -1, F), asCurrent("B", -1, G), asCurrent("B", -1, F),
                      asCurrent("B", -1, F)}),
     .runs = "B",
     .reason = Reason::confirmed,
     .retry = -1,
     .countedRetry = -1},
    {.what = "a good start that reloads into a failing one is neutral",
     .record = record("B", "A", -1),
     .past = history({asCurrent("B", -1, N), asCurrent("B", -1, F), asCurrent("B", -1, N), asCurrent("B", -1, F),
                      asCurrent("B", -1, N), asCurrent("B", -1, F)}),
     .runs = "A",
     .reason = Reason::failed,
     .retry = 2,
     .countedRetry = 3,
     .failedByStreak = true},
    {.what = "a failed confirmed built-in bundle rolls back to its old one",
     .record = record("default", "default", -1),
     .past = history({fresh(F), asCurrent("default", -1, F), asCurrent("default", -1, F)}),
     .runs = "default",
     .reason = Reason::failed,
     .retry = 2,
     .countedRetry = 3,
     .failedByStreak = true},

    // What ends a streak: an install, a reset, a new binary version.
    {.what = "an install that no start has seen yet",
     .record = record("B", "A", 0),
     .past = history({asCurrent("B", -1, F), asCurrent("B", -1, F), asCurrent("B", -1, F)}),
     .runs = "B",
     .reason = Reason::trial,
     .retry = 0,
     .countedRetry = 1},
    {.what = "the first start after an install begins the run",
     .record = record("B", "A", -1),
     .past = history({asCurrent("B", -1, F), asCurrent("B", -1, F), asCurrent("B", 0, F), asCurrent("B", 1, F)}),
     .runs = "B",
     .reason = Reason::confirmed,
     .retry = -1,
     .countedRetry = -1},
    {.what = "another current name between",
     .record = record("B", "A", -1),
     .past = history({asCurrent("B", -1, F), asCurrent("B", -1, F), asCurrent("C", 0, G), asCurrent("B", -1, F)}),
     .runs = "B",
     .reason = Reason::confirmed,
     .retry = -1,
     .countedRetry = -1},
    {.what = "a stale history across a reset",
     .record = record("default", "default", -1),
     .past = history({asCurrent("default", -1, F), asCurrent("default", -1, F), fresh(F), asCurrent("default", -1, F)}),
     .runs = "default",
     .reason = Reason::confirmed,
     .retry = -1,
     .countedRetry = -1},
    {.what = "an install during the newest start, then its working mark",
     .record = record("B", "A", -1),
     .past = history({asCurrent("B", -1, F), asCurrent("B", -1, F), installedDuring(asCurrent("B", -1, F))}),
     .runs = "B",
     .reason = Reason::confirmed,
     .retry = -1,
     .countedRetry = -1},
    {.what = "starts of another binary version",
     .record = record("B", "A", -1),
     .past = history({otherVersion(asCurrent("B", -1, F)), otherVersion(asCurrent("B", -1, F)), asCurrent("B", -1, F)}),
     .runs = "B",
     .reason = Reason::confirmed,
     .retry = -1,
     .countedRetry = -1},
    {.what = "the old bundle's streak belongs to one failed current bundle",
     .record = record("C", "A", 3),
     .past = history({inPlace("A", "B", 2, F), inPlace("A", "B", 3, F), asCurrent("C", 0, F), asCurrent("C", 1, F),
                      inPlace("A", "C", 2, F)}),
     .runs = "A",
     .reason = Reason::failed,
     .retry = 3,
     .countedRetry = 4},
};

INSTANTIATE_TEST_SUITE_P(CrashRules, Decision, ::testing::ValuesIn(kDecisions),
                         [](const ::testing::TestParamInfo<Row>& info) {
                           std::string name;
                           // A gtest parameter name may hold only letters, digits and underscores,
                           // so any other character turns into an underscore: "a quiet built-in"
                           // gives "a_quiet_built_in". Names must also be unique within the suite,
                           // so two descriptions that differ only in punctuation would clash. The
                           // cast is needed because `isalnum` is undefined for negative char
                           // values.
                           for (const char* p = info.param.what; *p; ++p)
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return name;
                         });

// How an end reads: `next` is the start after it, nothing for the newest.
struct End {
  const char* what;
  start_history::Start start;
  // Held by value, so a row can build the following start in place; the test turns an empty one
  // into a null pointer.
  std::optional<start_history::Start> next;
  // Whether the newest start is known to be over. It is false only in the row where a shell may
  // still be running it, and there a missing mount proves nothing.
  bool newestEnded;
  Verdict verdict;
};

// A start that has only begun: no mount, no fatal end, no signal. The helpers below take a start
// and hand it back changed, so they nest, as in `fatal(mounted(began(10)), true, 300)`. The shared
// default boot puts two starts in the same boot unless a row says otherwise, and an empty one is
// an entry that recorded no boot.
start_history::Start began(int64_t pid, std::optional<std::string> boot = "boot-1") {
  start_history::Start s;
  s.pid = pid;
  s.boot = std::move(boot);
  return s;
}
start_history::Start mounted(start_history::Start s) {
  s.mounted = "t";
  return s;
}
// Whether the end came after the mount and how long after are separate, so that a row can know the
// first without the second; that case reads as neutral. This does not set the mount itself, so
// rows with `afterMount` true wrap a mounted start.
start_history::Start fatal(start_history::Start s, bool afterMount, std::optional<int64_t> ms) {
  s.fatal = "t";
  s.fatalMounted = afterMount;
  s.msSinceMount = ms;
  return s;
}
start_history::Start signalled(start_history::Start s) {
  s.endedBySignal = true;
  return s;
}
// Goes on the following start, not on the one being judged: a start is known to have ended in a
// reload only from its successor. The reload rows give both the same pid, as a reload stays in the
// process.
start_history::Start reloaded(start_history::Start s) {
  s.reload = true;
  return s;
}

class Ends : public ::testing::TestWithParam<End> {};

TEST_P(Ends, ReadAsTheRulesSay) {
  const End& e = GetParam();
  // `&*e.next` points into the optional inside the parameter, which outlives the call. A null
  // pointer means that the judged start is the newest.
  EXPECT_EQ(static_cast<int>(start_history::verdictOf(e.start, e.next ? &*e.next : nullptr, e.newestEnded)),
            static_cast<int>(e.verdict));
}

// The window itself, not a copy of its value, so the row at exactly this time tests the edge: it
// reads as good, and the window does not include its end.
constexpr int64_t kMinute = bundle_record::kFailureWindowMs;

// A start that neither mounted nor left a fatal mark counts as failed only if another launch
// followed in the same boot. A different or unrecorded boot leaves open that the machine went
// down, so the verdict is neutral. The last row uses the real pid, because a start made by the
// process that is asking is still alive at its reload and must not be judged good, even with
// `newestEnded` true.
INSTANTIATE_TEST_SUITE_P(
    CrashRules, Ends,
    ::testing::Values(
        End{"the fatal path before the mount", fatal(began(10), false, std::nullopt), began(11), true, F},
        End{"the fatal path 300 ms after it", fatal(mounted(began(10)), true, 300), began(11), true, F},
        End{"the fatal path a minute after it", fatal(mounted(began(10)), true, kMinute), began(11), true, G},
        End{"a fatal end after the mount that does not say when", fatal(mounted(began(10)), true, std::nullopt),
            began(11), true, N},
        End{"a signal before the mount", signalled(began(10)), began(11), true, N},
        End{"a signal after it", signalled(mounted(began(10))), began(11), true, G},
        End{"a mount that reloads", mounted(began(10)), reloaded(began(10)), true, N},
        End{"no mount, then a reload", began(10), reloaded(began(10)), true, N},
        End{"a mount, then a new launch", mounted(began(10)), began(11), true, G},
        End{"no mount, then a launch in the same boot", began(10), began(11), true, F},
        End{"no mount, then a launch in another boot", began(10), began(11, "boot-2"), true, N},
        End{"no mount from a history without boots", began(10, std::nullopt), began(11, std::nullopt), true, N},
        End{"the newest, over, in another boot", began(10, "boot-old"), std::nullopt, true, N},
        End{"the newest while a shell may still run it", began(10), std::nullopt, false, N},
        End{"this process's own start, mounted, at its reload", mounted(began(::getpid())), std::nullopt, true, N}),
    [](const ::testing::TestParamInfo<End>& info) {
      std::string name;
      // The same naming rule as for the decision table; descriptions must stay unique once
      // punctuation is replaced.
      for (const char* p = info.param.what; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return name;
    });

}  // namespace

namespace {

// An entry with its reason and origin as plain text, so that a test can give words that match no
// known value. The other fields are well formed, which leaves `why` or `from` as the only cause
// when an entry is dropped.
start_history::Start entry(const char* why, const char* from, const char* bundle) {
  start_history::Start s;
  s.why = why;
  s.from = from;
  s.bundle = bundle;
  s.current = bundle;
  s.binaryVersion = "1.0.0";
  s.pid = 10;
  s.boot = "boot-1";
  return s;
}

// Entries that do not read as a start of ours count for nothing, and a history with a part that
// cannot be read is no history: the four keys alone decide then.
TEST(CrashRulesPast, UnreadableEntriesCountForNothingAndAnUnreadableHistoryForNothingAtAll) {
  start_history::History h;
  h.path = "/nonexistent-folder/startHistory.0";
  // Only "current" is a known origin; an unknown word and an empty one must both be dropped.
  for (const char* from : {"current", "sideways", ""}) {
    start_history::Start s = entry("trial", from, "B");
    // A fatal end without a mount reads as failed, which gives the entry that survives a verdict
    // to check.
    s.fatal = "t";
    h.starts.push_back(s);
  }
  // The opposite case: a valid origin but no reason for the start.
  start_history::Start noWhy = entry("", "current", "B");
  noWhy.fatal = "t";
  h.starts.push_back(noWhy);
  // Four entries go in and one comes out. The size is asserted before the first element is read,
  // so a wrong count stops the test instead of reading past the end.
  bundle_record::Past p = start_history::past(h, true);
  ASSERT_TRUE(p.known);
  ASSERT_EQ(p.starts.size(), 1u);
  EXPECT_EQ(static_cast<int>(p.starts[0].verdict), static_cast<int>(Verdict::failed));

  // The four entries are still in `h`, so the empty result below shows that an error discards even
  // the readable one. Its text is handed on, and the history counts as unknown, not as known and
  // empty.
  h.error = "startHistory.1: not a regular file";
  p = start_history::past(h, true);
  EXPECT_FALSE(p.known);
  EXPECT_EQ(p.error, h.error);
  EXPECT_TRUE(p.starts.empty());
}

}  // namespace
