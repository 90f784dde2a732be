// A reference model of the bundle settings record and its crash rules for the reliability tests: what
// a start chooses and leaves behind, what each write of the update module leaves behind, and how the
// start history's account of the earlier starts (each failed, neutral or good) bends the choice. It is
// written from the documented behaviour, as small as it can be, so that a test can hold the shell
// against it; it knows nothing of bundle_update/. Names given to it are assumed to form a location
// (every name the tests use does).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/bundle_record.h"

namespace update_model {

inline const std::string kBinaryVersion = "1.0.0";
inline const std::string kBuiltIn = "default";
// A fatal end this soon after the mount is a failed start; a later one is not.
inline constexpr int64_t kFailureWindowMs = 60 * 1000;
// Failed starts in a row that fail a confirmed current bundle, and then the old bundle in its place.
inline constexpr int kCurrentLimit = 3;
inline constexpr int kOldLimit = 2;
// A start reads the newest 8 KiB of the history; what lies before is forgotten.
inline constexpr size_t kHistoryWindowBytes = 8 * 1024;

// The four keys, and the two that an earlier shell wrote beside them: this one never writes or reads
// those, and removes them at an install or a reset.
struct State : BundleRecord {
  std::optional<std::string> fallbackFor;
  int64_t fallbackRetry = kAbsent;
  State() = default;
  State(const BundleRecord& r) : BundleRecord(r) {}
  bool operator==(const State&) const = default;

  static State stored() {
    State s = BundleRecord::stored();
    NSUserDefaults settings("bundleSettings");
    s.fallbackFor = settings.stringForKey("fallbackFor");
    s.fallbackRetry = settings.stringForKey("fallbackRetry") ? settings.integerForKey("fallbackRetry") : kAbsent;
    return s;
  }
  State withoutLegacyKeys() const {
    State s = *this;
    s.fallbackFor.reset();
    s.fallbackRetry = kAbsent;
    return s;
  }
};

inline std::ostream& operator<<(std::ostream& out, const State& s) {
  out << static_cast<const BundleRecord&>(s);
  if (s.fallbackFor || s.fallbackRetry != BundleRecord::kAbsent)
    out << " + {fallbackFor " << (s.fallbackFor ? "\"" + *s.fallbackFor + "\"" : std::string("absent"))
        << ", fallbackRetry "
        << (s.fallbackRetry == BundleRecord::kAbsent ? std::string("absent") : std::to_string(s.fallbackRetry)) << "}";
  return out;
}

// "retry" as the shell reads it: a missing value is 0.
inline int64_t retryOf(const BundleRecord& r) { return r.retry == BundleRecord::kAbsent ? 0 : r.retry; }
inline bool failed(const BundleRecord& r) { return retryOf(r) > 1; }
inline bool isCurrentVersion(const BundleRecord& r) { return r.binaryVersion == kBinaryVersion; }
inline std::string currentName(const BundleRecord& r) { return r.current.value_or(kBuiltIn); }
// The downloaded old bundle runs in place of a failed current one: its working mark cannot confirm it.
inline bool standsIn(const BundleRecord& r) { return failed(r) && r.old && *r.old != kBuiltIn; }

// The record as the selection sees it: another version's record, or none, is reset first.
inline State resetIfOtherVersion(const State& s) {
  return isCurrentVersion(s) ? s : State(BundleRecord::installed(kBuiltIn, kBuiltIn, -1));
}

// --- The start history, as the crash rules read it

// Where a start took its bundle from: the record's current name, its old one in place of the failed
// current one, or the built-in bundle as the last resort. The names are the history's.
enum class Role { current, old, builtIn };
inline const char* roleName(Role r) { return r == Role::current ? "current" : r == Role::old ? "old" : "built-in"; }

// How the crash rules count a start: a failed one adds to its bundle's streak, a good one ends it, a
// neutral one leaves it as it is.
enum class Verdict { failed, neutral, good };

// How one start ended, as far as the history shows it.
struct Ending {
  std::optional<std::string> boot;  // the boot it ran in
  bool mounted = false;
  bool fatal = false;  // it ended through the fatal path
  bool fatalMounted = false;
  int64_t msSinceMount = 0;
  bool signal = false;  // SIGINT or SIGTERM ended it
};
// The start that came after it, if any has yet.
struct Following {
  bool reload = false;  // in the same process
  std::optional<std::string> boot;
};

inline Verdict verdictOf(const Ending& e, const std::optional<Following>& next) {
  if (e.fatal) return !e.fatalMounted || e.msSinceMount < kFailureWindowMs ? Verdict::failed : Verdict::good;
  if (next && next->reload) return Verdict::neutral;
  if (e.signal) return e.mounted ? Verdict::good : Verdict::neutral;
  if (e.mounted) return Verdict::good;
  // It chose its bundle and never mounted: a crash if the next start came in the same boot; else a
  // power cut may have taken its traces, and nothing can be told. One still under way has not ended.
  if (!next || !next->boot || !e.boot) return Verdict::neutral;
  return *next->boot == *e.boot ? Verdict::failed : Verdict::neutral;
}

// One earlier start, as its history entry and its end tell it.
struct PastStart {
  std::string bundle;  // what ran; "default" for the built-in bundle
  Role role = Role::current;
  std::optional<std::string> current;  // the record's current name it decided on
  int64_t retry = 0;                   // the counter it decided on
  bool fresh = false;                  // it reset the record
  bool installedAfter = false;         // setNewBundle installed a bundle while it ran
  Verdict verdict = Verdict::neutral;

  // It is the first start of a trial: after a reset, or after an install (which leaves the counter at
  // 0, as nothing else does). An install while a start ran is recorded with that start.
  bool beginsTrial() const { return fresh || retry == 0; }
};

// What the earlier starts say of the record's bundles since the current one was installed or the
// record reset.
struct Streaks {
  int current = 0;  // failed starts in a row of the current bundle as the current one
  int old = 0;      // of the old bundle in place of the failed current one
  bool builtInFailed = false;
  bool lastResortBegun = false;
  bool operator==(const Streaks&) const = default;
};

// `past` oldest first, read back to the first start of the record's trial, and never past one that
// decided on another current name or one while which an install came (an install or a reset came
// between). A good start of a bundle in
// its role ends its streak; a neutral one leaves it as it is.
inline Streaks streaksOf(const BundleRecord& record, const std::vector<PastStart>& past) {
  if (retryOf(record) == 0) return {};  // an install that no start has seen yet
  size_t first = past.size();
  while (first > 0 && past[first - 1].current.value_or(kBuiltIn) == currentName(record) &&
         !past[first - 1].installedAfter) {
    --first;
    if (past[first].beginsTrial()) break;
  }
  Streaks out;
  for (size_t i = first; i < past.size(); ++i) {
    const PastStart& s = past[i];
    if (s.verdict == Verdict::failed && s.bundle == kBuiltIn) out.builtInFailed = true;
    if (s.role == Role::builtIn) out.lastResortBegun = true;
    int* streak = s.role == Role::current ? &out.current : s.role == Role::old ? &out.old : nullptr;
    if (streak && s.verdict == Verdict::failed) ++*streak;
    if (streak && s.verdict == Verdict::good) *streak = 0;
  }
  return out;
}

// --- A start

// What a start runs and why.
struct Choice {
  std::string name;  // "default" for the built-in bundle
  Role role = Role::current;
  bool counted = false;          // the start stores a count
  bool reset = false;            // the record is reset first
  int64_t retry = -1;            // the counter it decides on
  bool failedByStreak = false;   // a confirmed current bundle failed kCurrentLimit starts in a row
  bool noneKnownToWork = false;  // the old bundle runs on: the built-in bundle failed too
  bool operator==(const Choice&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Choice& c) {
  out << c.name << " (" << roleName(c.role) << ", " << (c.counted ? "counted" : "uncounted") << ", retry " << c.retry;
  if (c.reset) out << ", reset";
  if (c.failedByStreak) out << ", failed by its streak";
  if (c.noneKnownToWork) out << ", none known to work";
  return out << ")";
}

inline Choice choose(const State& stored, const Streaks& streaks) {
  Choice c;
  c.reset = !isCurrentVersion(stored);
  State r = resetIfOtherVersion(stored);
  Streaks s = c.reset ? Streaks{} : streaks;  // a reset begins anew
  c.retry = retryOf(r);
  if (c.retry == -1 && s.current >= kCurrentLimit) {
    c.failedByStreak = true;
    c.retry = 2;  // as the four keys say a failed bundle
  }
  c.counted = c.retry != -1;
  if (c.retry <= 1) {
    c.name = currentName(r);
  } else if ((s.lastResortBegun || s.old >= kOldLimit) && !s.builtInFailed) {
    c.name = kBuiltIn;
    c.role = Role::builtIn;
  } else {
    c.name = r.old.value_or(kBuiltIn);
    c.role = Role::old;
    // The built-in bundle failed: the old one runs on, and when it is a downloaded one, nothing is left
    // that is known to work.
    c.noneKnownToWork = (s.lastResortBegun || s.old >= kOldLimit) && c.name != kBuiltIn;
  }
  return c;
}

// The record a start of `c` leaves behind.
inline State afterStart(const State& stored, const Choice& c) {
  State r = c.reset ? resetIfOtherVersion(stored).withoutLegacyKeys() : stored;
  if (c.counted) r.retry = c.retry + 1;
  return r;
}

// --- The module's writes

// setNewBundle(name); nothing when it is refused because `name` is already current.
inline std::optional<State> afterInstall(const State& r, const std::string& name) {
  if (r.current == name) return std::nullopt;
  State next = r.withoutLegacyKeys();
  if (retryOf(r) == -1) next.old = r.current;  // only a confirmed bundle becomes the rollback target
  next.current = name;
  next.retry = 0;
  return next;
}

// markCurrentWorking from a start that runs `running`: only the current bundle can confirm itself.
inline State afterWorkingMark(const State& r, const std::string& running) {
  State next = r;
  if (currentName(r) == running) next.retry = -1;
  return next;
}

// What getCurrent and getCurrentFailed resolve with; `streaks` as a start would find them now.
inline std::optional<std::string> currentQuery(const State& r, const Streaks& streaks) {
  if (isCurrentVersion(r) && choose(r, streaks).role == Role::builtIn) return kBuiltIn;
  return failed(r) ? r.old : r.current;
}
inline std::optional<std::string> failedQuery(const BundleRecord& r) { return failed(r) ? r.current : std::nullopt; }

// The fields of a history entry's text, "key=value" separated by tabs. The values the tests look at
// need no unescaping.
inline std::optional<std::string> fieldOf(std::string_view text, std::string_view key) {
  while (true) {
    size_t tab = text.find('\t');
    std::string_view field = text.substr(0, tab);
    if (field.size() > key.size() && field.substr(0, key.size()) == key && field[key.size()] == '=')
      return std::string(field.substr(key.size() + 1));
    if (tab == std::string_view::npos) return std::nullopt;
    text.remove_prefix(tab + 1);
  }
}
inline std::map<std::string, std::string> fieldsOf(std::string_view text) {
  std::map<std::string, std::string> out;
  while (!text.empty()) {
    size_t tab = text.find('\t');
    std::string_view field = text.substr(0, tab);
    if (size_t eq = field.find('='); eq != std::string_view::npos)
      out[std::string(field.substr(0, eq))] = std::string(field.substr(eq + 1));
    if (tab == std::string_view::npos) break;
    text.remove_prefix(tab + 1);
  }
  return out;
}

}  // namespace update_model
