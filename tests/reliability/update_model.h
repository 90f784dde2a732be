// A reference model of the bundle settings record for the reliability tests: what a start chooses
// and leaves behind, and what each write of the update module leaves behind. It is written from the
// documented behaviour, as small as it can be, so that a test can hold the shell against it.
// Names given to it are assumed to form a location (every name the tests use does).
#pragma once

#include <optional>
#include <string>

#include "tests/support/bundle_record.h"

namespace update_model {

inline const std::string kBinaryVersion = "1.0.0";
inline const std::string kBuiltIn = "default";

// "retry" as the shell reads it: a missing value is 0.
inline int64_t retryOf(const BundleRecord& r) { return r.retry == BundleRecord::kAbsent ? 0 : r.retry; }
inline bool failed(const BundleRecord& r) { return retryOf(r) > 1; }
inline bool isCurrentVersion(const BundleRecord& r) { return r.binaryVersion == kBinaryVersion; }

// What a start runs and whether it counts.
struct Choice {
  std::string name;  // "default" for the built-in bundle
  bool counted = false;
  bool operator==(const Choice&) const = default;
};

// The record as the selection sees it: another version's record is reset first.
inline BundleRecord resetIfOtherVersion(const BundleRecord& r) {
  return isCurrentVersion(r) ? r : BundleRecord::installed(kBuiltIn, kBuiltIn, -1);
}

inline Choice choose(const BundleRecord& stored) {
  BundleRecord r = resetIfOtherVersion(stored);
  const std::optional<std::string>& name = failed(r) ? r.old : r.current;
  return {name.value_or(kBuiltIn), retryOf(r) != -1};
}

// The record a start leaves behind.
inline BundleRecord afterStart(const BundleRecord& stored) {
  BundleRecord r = resetIfOtherVersion(stored);
  if (retryOf(r) != -1) r.retry = retryOf(r) + 1;
  return r;
}

// setNewBundle(name); nothing when it is refused because `name` is already current.
inline std::optional<BundleRecord> afterInstall(const BundleRecord& r, const std::string& name) {
  if (r.current == name) return std::nullopt;
  BundleRecord next = r;
  if (retryOf(r) == -1) next.old = r.current;  // only a confirmed bundle becomes the rollback target
  next.current = name;
  next.retry = 0;
  return next;
}

// markCurrentWorking from a start that runs `running`: only the current bundle can confirm itself.
inline BundleRecord afterWorkingMark(const BundleRecord& r, const std::string& running) {
  BundleRecord next = r;
  if (r.current == running) next.retry = -1;
  return next;
}

// What getCurrent and getCurrentFailed resolve with.
inline std::optional<std::string> currentQuery(const BundleRecord& r) { return failed(r) ? r.old : r.current; }
inline std::optional<std::string> failedQuery(const BundleRecord& r) { return failed(r) ? r.current : std::nullopt; }

}  // namespace update_model
