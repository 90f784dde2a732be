// The release flow's own write of the record: the new release on trial, and as the bundle to fall
// back to never one the flow says no to (withdrawn or failed here).
#include <gtest/gtest.h>

#include <set>

#include "bundle_update/record/bundle_record.h"
#include "tests/support/bundle_record.h"
#include "tests/support/temp_container.h"

namespace {

// Marks a retry counter that the store does not hold, used below for a record without an old
// bundle.
constexpr int64_t kAbsent = BundleRecord::kAbsent;

// The new record takes the installed name as current, starts its retry at 0, and takes as old the
// first candidate that qualifies. The current qualifies only when confirmed (retry -1) and not
// refused; then the old one, if it is not refused; then "default". With release-2 at retry 1 over
// release-1, installing release-3 skips release-2 and keeps release-1. The name being installed is
// never its own fallback: going back to release-1 from a refused release-2 leaves "default" behind
// it.
TEST(ReleaseInstall, TheFallbackIsTheFirstGoodOfCurrentOldAndBuiltIn) {
  struct Row {
    const char* name;
    BundleRecord before;
    std::set<std::string> refused;  // withdrawn or failed here
    const char* install;
    // What installRelease should report: true when it wrote the record, false when it left the
    // record as it was.
    bool written;
    BundleRecord after;
  } rows[] = {
      {"a confirmed current falls back",
       BundleRecord::installed("release-1", "default", -1),
       {},
       "release-2",
       true,
       BundleRecord::installed("release-2", "release-1", 0)},
      {"a current still on trial does not",
       BundleRecord::installed("release-2", "release-1", 1),
       {},
       "release-3",
       true,
       BundleRecord::installed("release-3", "release-1", 0)},
      {"a withdrawn confirmed current does not",
       BundleRecord::installed("release-2", "release-1", -1),
       {"release-2"},
       "release-3",
       true,
       BundleRecord::installed("release-3", "release-1", 0)},
      {"nor a withdrawn old: the built-in bundle",
       BundleRecord::installed("release-2", "release-1", 1),
       {"release-1", "release-2"},
       "release-3",
       true,
       BundleRecord::installed("release-3", "default", 0)},
      {"a failed current and its failed old",
       BundleRecord::installed("release-2", "release-1", 3),
       {"release-1", "release-2"},
       "release-1b",
       true,
       BundleRecord::installed("release-1b", "default", 0)},
      {"a first install on a fresh record",
       BundleRecord::installed("default", "default", -1),
       {},
       "release-1",
       true,
       BundleRecord::installed("release-1", "default", 0)},
      {"no record at all",
       BundleRecord{},
       {},
       "release-1",
       true,
       BundleRecord{std::nullopt, "release-1", "default", 0}},
      {"a rollback to the built-in bundle",
       BundleRecord::installed("release-2", "release-1", -1),
       {"release-2"},
       "default",
       true,
       BundleRecord::installed("default", "release-1", 0)},
      {"back to the old release: the built-in bundle behind it",
       BundleRecord::installed("release-2", "release-1", -1),
       {"release-2"},
       "release-1",
       true,
       BundleRecord::installed("release-1", "default", 0)},
      {"the current name again writes nothing",
       BundleRecord::installed("release-2", "release-1", 1),
       {},
       "release-2",
       false,
       BundleRecord::installed("release-2", "release-1", 1)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Made anew for each row and before store(), so no row sees the record of the row before it.
    TempContainer container;
    row.before.store();
    // The predicate says which names are good, so a name found in refused gives false.
    Result<bool> written = bundle_record::installRelease(
        row.install, [&](const std::string& name) { return row.refused.count(name) == 0; });
    // Has to stop the test here, because the next line reads the value of the result.
    ASSERT_TRUE(written.ok()) << written.status().message();
    EXPECT_EQ(*written, row.written);
    // Read back from the store, so the row that writes nothing also shows that a trial in progress
    // keeps its count: retry stays 1 and does not start again at 0.
    EXPECT_EQ(BundleRecord::stored(), row.after);
  }
}

// Only the old name can change: a refused one becomes "default", while current and retry stay,
// even at retry 4 where the old bundle runs for the failed current. A refused current is not this
// call's concern. A refused "default" stays because nothing stands behind it, and an absent old
// stays absent.
TEST(ReleaseInstall, AWithdrawnOldBundleLeavesTheRecord) {
  struct Row {
    const char* name;
    BundleRecord before;
    std::set<std::string> refused;
    bool written;
    BundleRecord after;
  } rows[] = {
      {"withdrawn old",
       BundleRecord::installed("release-3", "release-2", -1),
       {"release-2"},
       true,
       BundleRecord::installed("release-3", "default", -1)},
      {"withdrawn old running for a failed current",
       BundleRecord::installed("release-3", "release-2", 4),
       {"release-2"},
       true,
       BundleRecord::installed("release-3", "default", 4)},
      {"a good old stays",
       BundleRecord::installed("release-3", "release-2", -1),
       {"release-3"},
       false,
       BundleRecord::installed("release-3", "release-2", -1)},
      {"the built-in old stays",
       BundleRecord::installed("release-3", "default", -1),
       {"default"},
       false,
       BundleRecord::installed("release-3", "default", -1)},
      {"no old",
       BundleRecord::installed("release-3", std::nullopt, kAbsent),
       {"release-2"},
       false,
       BundleRecord::installed("release-3", std::nullopt, kAbsent)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempContainer container;
    row.before.store();
    // True means that the old name was replaced, false that nothing needed writing.
    Result<bool> dropped =
        bundle_record::dropOld([&](const std::string& name) { return row.refused.count(name) == 0; });
    ASSERT_TRUE(dropped.ok()) << dropped.status().message();
    EXPECT_EQ(*dropped, row.written);
    EXPECT_EQ(BundleRecord::stored(), row.after);
  }
}

}  // namespace
