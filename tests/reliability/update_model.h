// A reference model of the bundle settings record for the reliability tests: what a start chooses
// and leaves behind, and what each write of the update module leaves behind. It is written from the
// documented behaviour, as small as it can be, so that a test can hold the shell against it.
// Names given to it are assumed to form a location (every name the tests use does).
//
// Beside the four keys the model keeps what the old bundle did in place of a failed current one:
// it has one start there to confirm itself; unconfirmed after it, the built-in bundle is the last
// resort. That state belongs to the failure of one current bundle, and an install or a reset drops it.
#pragma once

#include <optional>
#include <ostream>
#include <string>

#include "tests/support/bundle_record.h"

namespace update_model {

inline const std::string kBinaryVersion = "1.0.0";
inline const std::string kBuiltIn = "default";

// The record and the two keys beside it: the current bundle whose failure the old one stands in for,
// and the old one's starts there without its working mark (-1: with it).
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
// The old bundle's starts in place of the failed current one; 0 unless they belong to this current.
inline int64_t fallbackOf(const State& s) {
  if (!s.fallbackFor || s.fallbackFor != s.current) return 0;
  return s.fallbackRetry == BundleRecord::kAbsent ? 0 : s.fallbackRetry;
}
// The old bundle stands in for a failed current one, and it is a downloaded one.
inline bool standsIn(const State& s) { return failed(s) && s.old && *s.old != kBuiltIn; }

// What a start runs and whether it counts.
struct Choice {
  std::string name;  // "default" for the built-in bundle
  bool counted = false;
  bool operator==(const Choice&) const = default;
};

// The record as the selection sees it: another version's record is reset first.
inline State resetIfOtherVersion(const State& s) {
  return isCurrentVersion(s) ? s : State(BundleRecord::installed(kBuiltIn, kBuiltIn, -1));
}

inline Choice choose(const State& stored) {
  State r = resetIfOtherVersion(stored);
  if (standsIn(r) && fallbackOf(r) > 0) return {kBuiltIn, true};  // the last resort
  const std::optional<std::string>& name = failed(r) ? r.old : r.current;
  return {name.value_or(kBuiltIn), retryOf(r) != -1};
}

// The record a start leaves behind.
inline State afterStart(const State& stored) {
  State r = resetIfOtherVersion(stored);
  if (retryOf(r) == -1) return r;
  if (standsIn(r) && fallbackOf(r) == 0) {
    r.fallbackFor = r.current;
    r.fallbackRetry = 1;
  }
  r.retry = retryOf(r) + 1;
  return r;
}

// setNewBundle(name); nothing when it is refused because `name` is already current.
inline std::optional<State> afterInstall(const State& r, const std::string& name) {
  if (r.current == name) return std::nullopt;
  State next = State(static_cast<const BundleRecord&>(r));  // a new trial: the old one's stand-in is forgotten
  if (retryOf(r) == -1) next.old = r.current;               // only a confirmed bundle becomes the rollback target
  next.current = name;
  next.retry = 0;
  return next;
}

// markCurrentWorking from a start that runs `running`: only the current bundle can confirm itself; the
// old bundle in place of the failed one confirms that it works there.
inline State afterWorkingMark(const State& r, const std::string& running) {
  State next = r;
  if (r.current == running) {
    next.retry = -1;
  } else if (standsIn(r) && r.old == running) {
    next.fallbackFor = r.current;
    next.fallbackRetry = -1;
  }
  return next;
}

// A start that ran `running`, decided on `before`, ends through the fatal path before it mounts: a
// working mark for that bundle is revoked and the start counted as one on trial.
inline State afterCrashBeforeMount(const State& before, const State& r, const std::string& running) {
  State was = resetIfOtherVersion(before);
  State next = r;
  Choice chose = choose(before);
  if (chose.name != running) return next;
  bool fromCurrent = !failed(was);
  if (fromCurrent && retryOf(r) == -1 && r.current.value_or(kBuiltIn) == running) {
    next.retry = retryOf(was) + 1;
  } else if (!fromCurrent && standsIn(was) && fallbackOf(was) <= 0 && standsIn(r) && fallbackOf(r) == -1 &&
             r.old == running) {
    next.fallbackFor = r.current;
    next.fallbackRetry = fallbackOf(was) + 1;
  }
  return next;
}

// What getCurrent and getCurrentFailed resolve with.
inline std::optional<std::string> currentQuery(const BundleRecord& r) { return failed(r) ? r.old : r.current; }
inline std::ostream& operator<<(std::ostream& out, const Choice& c) {
  return out << c.name << (c.counted ? " counted" : " uncounted");
}
inline std::optional<std::string> failedQuery(const BundleRecord& r) { return failed(r) ? r.current : std::nullopt; }

}  // namespace update_model
