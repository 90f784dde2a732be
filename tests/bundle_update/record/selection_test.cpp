/*
 * Runs the choice of bundle made at a start, against a package and settings store made for the
 * test, and compares the returned location, the record left behind and the logged lines. A test
 * stores a record, calls select(), then reads stored() and log_. Launches adds what sets one
 * launch apart from the next: its own process id and its end, crashed or mounted. These feed the
 * start history, which together with the stored retry counter decides when even the old bundle is
 * given up.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <sstream>

#include "bundle_update/modules/js_bundle_update.h"
#include "bundle_update/record/bundle_record.h"
#include "bundle_update/record/start_history.h"
#include "platform/foundation/ns_bundle.h"
#include "platform/foundation/ns_user_defaults.h"
#include "tests/support/bundle_record.h"
#include "tests/support/package_test.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/temp_container.h"

namespace {

using Record = BundleRecord;
constexpr int64_t kAbsent = BundleRecord::kAbsent;
// The record also carries the binary version of the test package, so a selection does not reset
// it. Rows that want a reset spell out the four fields with another version or none.
Record installed(std::optional<std::string> current, std::optional<std::string> old, int64_t retry) {
  return BundleRecord::installed(std::move(current), std::move(old), retry);
}

class Selection : public PackageTest {
 protected:
  void store(const Record& r) { r.store(); }
  Record stored() { return BundleRecord::stored(); }

  // Runs one selection; returns its location and keeps its log lines of the updater.
  std::optional<NSURL> select() {
    // Has to be in place before the selection runs, since the lines are read from stderr.
    StderrCapture capture;
    std::optional<NSURL> url = JsBundleUpdate::getBundleURL();
    std::istringstream lines(capture.finish());
    // Cleared on each run, so log_ never mixes the lines of two selections.
    log_.clear();
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("JsBundleUpdate: ", 0) == 0) log_.push_back(line);
    return url;
  }

  // The bundle inside the package; it runs for the name "default" and is logged as using=null.
  std::string builtIn() const { return "file://" + package_ + "/main.jsbundle"; }
  // Takes the name already percent-escaped, as it stands in a URL; the caller does the escaping so
  // that the expected text does not come from the code under test.
  std::string downloaded(const std::string& escapedName) const {
    return "file://" + container_.documents() + "/bundles/" + escapedName + "/index.ios.bundle";
  }
  // Turns a missing location into "none", so that it can be compared as text and shows up readably
  // in a failure.
  static std::string where(const std::optional<NSURL>& url) { return url ? url->absoluteString() : "none"; }

  std::vector<std::string> log_;
};

TEST_F(Selection, EmptyStoreIsResetToTheBuiltInBundleWithTheExactLogLines) {
  // With nothing stored the binary version cannot match, so the selection resets first and logs
  // the values after the reset.
  EXPECT_EQ(where(select()), builtIn());
  EXPECT_EQ(log_, (std::vector<std::string>{
                      "JsBundleUpdate: Binary version changed, resetting settings",
                      "JsBundleUpdate: binaryVersion=1.0.0",
                      "JsBundleUpdate: current=default",
                      "JsBundleUpdate: currentFailed=0",
                      "JsBundleUpdate: old=default",
                      "JsBundleUpdate: retry=-1",
                      "JsBundleUpdate: using=null",
                  }));
  EXPECT_EQ(stored(), installed("default", "default", -1));
  // Working and reset: later starts are not counted and do not reset again.
  EXPECT_EQ(where(select()), builtIn());
  // The first line is now the binary version, so the line about a reset did not come again.
  EXPECT_EQ(log_.front(), "JsBundleUpdate: binaryVersion=1.0.0");
  EXPECT_EQ(stored(), installed("default", "default", -1));
}

// The choice rests on the counter as it stood before this start, and the log shows that value,
// while the store already holds the next one. From retry 1 the log says retry=1 and
// currentFailed=0, B runs and 2 is stored. From retry 2 it says currentFailed=1, A runs and 3 is
// stored. A confirmed bundle stays at -1, and the maximum stays as it is instead of overflowing.
TEST_F(Selection, StartsAreCountedAndAFailedCurrentBundleRollsBack) {
  struct Case {
    const char* what;
    Record before;
    Record after;
    std::string runs;  // "builtin", or the bundle name
    // The logged values in the order of keys below: binary version, current, whether it failed,
    // old, retry.
    std::vector<std::string> valueLines;
  } cases[] = {
      {"other binary version resets whatever was stored",
       {"0.9.0", "B", "A", 2},
       installed("default", "default", -1),
       "builtin",
       {"1.0.0", "default", "0", "default", "-1"}},
      {"absent binary version resets",
       {std::nullopt, "B", "A", 1},
       installed("default", "default", -1),
       "builtin",
       {"1.0.0", "default", "0", "default", "-1"}},
      {"working bundle is not counted",
       installed("B", "A", -1),
       installed("B", "A", -1),
       "B",
       {"1.0.0", "B", "0", "A", "-1"}},
      {"fresh install: first counted start",
       installed("B", "A", 0),
       installed("B", "A", 1),
       "B",
       {"1.0.0", "B", "0", "A", "0"}},
      {"second counted start still runs the new bundle",
       installed("B", "A", 1),
       installed("B", "A", 2),
       "B",
       {"1.0.0", "B", "0", "A", "1"}},
      {"third start runs the old bundle",
       installed("B", "A", 2),
       installed("B", "A", 3),
       "A",
       {"1.0.0", "B", "1", "A", "2"}},
      {"failed over old default runs the built-in bundle",
       installed("B", "default", 2),
       installed("B", "default", 3),
       "builtin",
       {"1.0.0", "B", "1", "default", "2"}},
      {"failed default rolls back to a downloaded bundle",
       installed("default", "A", 4),
       installed("default", "A", 5),
       "A",
       {"1.0.0", "default", "1", "A", "4"}},
      {"missing retry reads as a fresh install",
       installed("B", "A", kAbsent),
       installed("B", "A", 1),
       "B",
       {"1.0.0", "B", "0", "A", "0"}},
      {"the counter stops at its maximum",
       installed("B", "A", std::numeric_limits<int64_t>::max()),
       installed("B", "A", std::numeric_limits<int64_t>::max()),
       "A",
       {"1.0.0", "B", "1", "A", std::to_string(std::numeric_limits<int64_t>::max())}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // All cases share one container; each store replaces the record that the case before left.
    store(c.before);
    // No crash is recorded between these selections, so a high counter alone does not bring the
    // last resort: at retry 4 the old bundle A still runs.
    std::optional<NSURL> url = select();
    EXPECT_EQ(stored(), c.after);
    EXPECT_EQ(where(url), c.runs == "builtin" ? builtIn() : downloaded(c.runs));
    const char* keys[] = {"binaryVersion", "current", "currentFailed", "old", "retry"};
    std::vector<std::string> want;
    for (size_t i = 0; i < 5; ++i) want.push_back(std::string("JsBundleUpdate: ") + keys[i] + "=" + c.valueLines[i]);
    want.push_back(c.runs == "builtin" ? "JsBundleUpdate: using=null" : "JsBundleUpdate: using=" + where(url));
    // Compares only the last six lines, because a reset logs one more line ahead of them. The
    // minimum keeps the start of the range valid when fewer lines were logged.
    std::vector<std::string> got(log_.end() - std::min<size_t>(log_.size(), want.size()), log_.end());
    EXPECT_EQ(got, want);
  }
}

// Starts of separate launches, each ending as a launch of the real shell would: crashed through the
// fatal path before its mount, or mounted and running until the next launch.
class Launches : public Selection {
 protected:
  enum class End { crashesBeforeMount, mounts };

  // One launch from start to end: a new process in the history, the selection, then the end that
  // the next launch will find. The order matters, since the selection and the end both belong to
  // the process begun first.
  std::optional<NSURL> launch(End end) {
    start_history::beginProcessForTesting(nextPid_++);
    std::optional<NSURL> url = select();
    if (end == End::crashesBeforeMount) {
      // Hands over the location that was selected, so the crash is tied to the bundle that ran and
      // not simply to the current one.
      JsBundleUpdate::fatalEnd(FatalEnd{"a crash of the test", url, false});
      // All launches share this one test process, so marks have to be allowed again after a fatal
      // end for the later ones.
      bundle_record::allowMarksAgainForTesting();
    } else {
      start_history::recordMounted();
    }
    return url;
  }

  // Marks as a module loaded from the given bundle, whatever the record names as current. The test
  // below uses this to mark from A while B is current. The outcome is read from the store, so both
  // callbacks do nothing.
  static void markFrom(const std::string& runs) {
    JsBundleUpdate module;
    module.setBundleURLForTesting(JsBundleUpdate::bundleURLForName(runs));
    module.markCurrentWorking([](const std::optional<PropertyValue>&) {},
                              [](const std::string&, const std::string&, const std::optional<PropertyValue>&) {});
  }

  // Gives the history the real process id back, so that no made-up one reaches a later test.
  void TearDown() override { start_history::beginProcessForTesting(::getpid()); }

  // Goes up by one for each launch, so no two launches of a test look like the same process.
  int64_t nextPid_ = 1'000'000;
};

// B never confirms and crashes; so does A in its place, so the built-in bundle is the last resort
// once A has failed twice there, and stays it.
TEST_F(Launches, TheLastResortAfterTwoFailedStartsOfTheOldBundleInPlaceOfTheFailedOne) {
  // Two starts of B take the counter to 2, which makes B failed. Starts three and four run A and
  // crash, so the fifth finds two failed starts of A and runs the built-in bundle. The counter
  // goes on to 5 and 6 without changing that choice.
  store(installed("B", "A", 0));
  struct Row {
    int64_t retryAfter;
    const char* runs;
  } rows[] = {{1, "B"}, {2, "B"}, {3, "A"}, {4, "A"}, {5, "builtin"}, {6, "builtin"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.retryAfter);
    // Only the built-in bundle mounts; B and A crash before their mount.
    bool builtInRuns = std::string(row.runs) == "builtin";
    EXPECT_EQ(where(launch(builtInRuns ? End::mounts : End::crashesBeforeMount)),
              builtInRuns ? builtIn() : downloaded(row.runs));
    EXPECT_EQ(stored().retry, row.retryAfter);
  }
  // The reason is logged after the chosen location, so using=null is the line before the last.
  EXPECT_EQ(log_.end()[-2], "JsBundleUpdate: using=null");
  EXPECT_EQ(
      log_.back(),
      "JsBundleUpdate: the old bundle \"A\" failed 2 starts in a row in place of the failed current bundle \"B\"; "
      "running the built-in bundle as the last resort until an install or a reset");
}

// An old bundle that mounts runs on in place of the failed one, with or without its working mark,
// which never confirms the failed bundle. An install starts anew.
TEST_F(Launches, AQuietOldBundleInPlaceOfTheFailedOneRunsOn) {
  store(installed("B", "A", 2));
  // Each launch mounts, so no failed start of A adds up, however far the counter goes.
  for (int64_t retryAfter : {3, 4, 5, 6}) {
    EXPECT_EQ(where(launch(End::mounts)), downloaded("A"));
    EXPECT_EQ(stored().retry, retryAfter);
  }
  markFrom("A");
  EXPECT_EQ(stored(), installed("B", "A", 6)) << "B stays failed";
  EXPECT_EQ(where(launch(End::mounts)), downloaded("A"));
  JsBundleUpdate module;
  module.setNewBundle(
      "C", [](const std::optional<PropertyValue>&) {},
      [](const std::string&, const std::string&, const std::optional<PropertyValue>&) {});
  // The install starts C at retry 0 with A behind it, since B had failed. C mounts but is never
  // marked, so it gets the starts at 0 and 1, and from retry 2 on A runs again.
  for (const char* runs : {"C", "C", "A", "A"}) EXPECT_EQ(where(launch(End::mounts)), downloaded(runs));
}

// A record that an earlier shell left: the four keys say what runs, and the keys it wrote beside them
// for the old bundle's starts count for nothing.
TEST_F(Launches, ARecordOfAnEarlierShellReadsAsItsFourKeysSay) {
  // Retry 12 is well past the limit, so B counts as failed and A is chosen.
  store(installed("B", "A", 12));
  NSUserDefaults settings("bundleSettings");
  settings.setObject("B", "fallbackFor");
  settings.setInteger(1, "fallbackRetry");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(where(launch(End::mounts)), downloaded("A"));
}

TEST_F(Selection, AnAbsentChosenNameRunsTheBuiltInBundle) {
  // Each record lacks the very name it needs: the first is confirmed and would run its current,
  // the second has failed at retry 2 and would run its old.
  for (const Record& r : {installed(std::nullopt, "A", -1), installed("B", std::nullopt, 2)}) {
    SCOPED_TRACE(::testing::PrintToString(r));
    store(r);
    EXPECT_EQ(where(select()), builtIn());
    // Guards the index below, which reaches back two lines.
    ASSERT_GE(log_.size(), 2u);
    EXPECT_EQ(log_[log_.size() - 2], "JsBundleUpdate: using=null");
    EXPECT_NE(log_.back().find("no bundle name is stored"), std::string::npos) << log_.back();
  }
}

TEST_F(Selection, NamesThatAreNotOnePathComponentFormNoLocation) {
  // Besides separators and dot names, these hold control characters, one of them U+0085 in two
  // bytes, and bytes that are not UTF-8. The explicit length 3 keeps the part after the zero byte.
  // The last name has 255 characters but 256 bytes, as its "é" takes two: the limit counts bytes.
  const std::string names[] = {"", ".", "..", "a/b", "../../etc", "/abs", "x\n", "a\tb", std::string("a\0b", 3), "\x7f",
                               "\xc2\x85", "\xff\xfe",
                               // Longer than one path component takes: the name would fail only at the rename.
                               std::string(256, 'n'), std::string(254, 'n') + "\xc3\xa9"};
  for (const std::string& name : names) {
    SCOPED_TRACE(::testing::PrintToString(name));
    Status usable = JsBundleUpdate::checkBundleName(name);
    EXPECT_FALSE(usable.ok());
    if (name.size() > 255) {
      EXPECT_EQ(usable.message(), "it is longer than 255 bytes");
    }
    EXPECT_FALSE(JsBundleUpdate::bundleURLForName(name));
    // Confirmed, so the bad name itself is chosen. The result is no location at all, neither the
    // old bundle A nor the built-in one.
    store(installed(name, "A", -1));
    EXPECT_EQ(where(select()), "none");
    ASSERT_FALSE(log_.empty());
    EXPECT_NE(log_.back().find("forms no location"), std::string::npos) << log_.back();
    EXPECT_EQ(log_.back().find('\n'), std::string::npos);
  }
}

TEST_F(Selection, OtherNamesAreUsedAsTheyStandAndStayInsideBundles) {
  struct Case {
    // The name as stored, and the same name as the URL must spell it.
    std::string name, escaped;
  } cases[] = {{"B", "B"},
               {"my bundle", "my%20bundle"},
               {"caf\xc3\xa9", "caf%C3%A9"},
               {"%2e%2e", "%252e%252e"},
               {"a?b#c", "a%3Fb%23c"},
               {"...", "..."},
               {"v1.2:3", "v1.2:3"},
               // Never normalised: the decomposed "é" is a name of its own.
               {"cafe\xcc\x81", "cafe%CC%81"},
               // No name is kept for the installers' own folders.
               {".partial", ".partial"},
               {".B.partial-abc123", ".B.partial-abc123"},
               {std::string(255, 'n'), std::string(255, 'n')},
               {"rtl\xe2\x80\xae"
                "evil",
                "rtl%E2%80%AEevil"}};
  // Escaping must be undone exactly once on the way to a path. "%2e%2e" becomes "%252e%252e" in
  // the URL and reads back as "%2e%2e", not as "..", so it stays a plain folder name inside
  // bundles.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(JsBundleUpdate::checkBundleName(c.name).ok());
    store(installed(c.name, "A", -1));
    std::optional<NSURL> url = select();
    EXPECT_EQ(where(url), downloaded(c.escaped));
    ASSERT_TRUE(url);
    EXPECT_EQ(url->path(), container_.documents() + "/bundles/" + c.name + "/index.ios.bundle");
  }
  // A mark that reverses the text after it is logged as an escape, never raw.
  std::string logged;
  // log_ holds only the last selection, so the name with the reversing mark has to stay the last
  // case.
  for (const std::string& line : log_) logged += line + "\n";
  EXPECT_NE(logged.find("rtl\\u202eevil"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("\xe2\x80\xae"), std::string::npos) << logged;
}

// A tampered name must not forge or cut a log line: each stored name is escaped the same way.
TEST_F(Selection, StoredNamesAreLoggedEscaped) {
  // The explicit length 4 keeps all of the old name: A, a zero byte, z and one backslash. The
  // current name carries a whole false log line after its newline.
  store(installed("B\nJsBundleUpdate: using=null", std::string("A\0z\\", 4), 1));
  // Captures directly instead of through select(), which drops lines without the updater's prefix;
  // here the whole output counts.
  StderrCapture capture;
  JsBundleUpdate::getBundleURL();
  std::string all = capture.finish();
  std::vector<std::string> lines;
  std::istringstream split(all);
  for (std::string line; std::getline(split, line);) lines.push_back(line);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "JsBundleUpdate: current=B\\nJsBundleUpdate: using=null"),
            lines.end())
      << all;
  EXPECT_NE(std::find(lines.begin(), lines.end(), "JsBundleUpdate: old=A\\x00z\\\\"), lines.end()) << all;
  // No such line may stand by itself: the one in the name stays inside the line for current, and a
  // name that forms no location logs none of its own.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "JsBundleUpdate: using=null"), 0) << all;
  EXPECT_EQ(all.find('\0'), std::string::npos);
}

// No documents folder, no location, and the log says why: never a location beside where it should be.
TEST_F(Selection, ADocumentsFolderThatCannotBeMadeGivesNoLocation) {
  store(installed("B", "A", -1));
  std::filesystem::remove_all(container_.documents());
  // A plain file in the folder's place, so that the folder can be neither found nor created.
  TempContainer::writeFile(container_.documents(), "not a folder");
  EXPECT_EQ(where(select()), "none");
  ASSERT_FALSE(log_.empty());
  EXPECT_EQ(log_.back(),
            "JsBundleUpdate: bundle name \"B\" forms no location: the documents folder cannot be found or made");
}

TEST_F(Selection, APackageWithoutTheBuiltInBundleGivesNoLocation) {
  std::filesystem::remove(package_ + "/main.jsbundle");
  EXPECT_FALSE(JsBundleUpdate::originalGetBundleURL());
  // The empty store is reset to "default", so the built-in bundle is chosen and using=null is
  // logged although there is no location to return.
  EXPECT_EQ(where(select()), "none");
  EXPECT_EQ(log_.back(), "JsBundleUpdate: using=null");
}

TEST_F(Selection, AStoreThatCannotBeReadIsNeitherResetNorCounted) {
  // A file where the Preferences folder should be: nothing can be read or written.
  TempContainer::writeFile(container_.container() + "/Library/Preferences", "");
  EXPECT_EQ(where(select()), builtIn());
  // Exactly three lines: neither the reset line nor the stored values appear, because nothing
  // could be read.
  ASSERT_EQ(log_.size(), 3u) << ::testing::PrintToString(log_);
  // rfind with position 0 tests only the start of the line; the cause after the path comes from
  // the system.
  EXPECT_EQ(log_[0].rfind("JsBundleUpdate: settings error=could not ", 0), 0u) << log_[0];
  EXPECT_NE(log_[0].find(container_.storePath() + ": "), std::string::npos) << log_[0];
  EXPECT_EQ(log_[1],
            "JsBundleUpdate: the settings could not be read; running the built-in bundle and leaving them unchanged");
  EXPECT_EQ(log_[2], "JsBundleUpdate: using=null");
}

// The limit is two counted starts: retry 0 and 1 still allow the current bundle, 2 and above do
// not. Negative values, the confirmed -1 among them, never count as failed.
TEST(FailureTest, FailedOnlyAboveTheAttemptLimit) {
  struct Case {
    int64_t retry;
    bool failed;
  } cases[] = {{-1, false},
               {0, false},
               {1, false},
               {2, true},
               {3, true},
               {std::numeric_limits<int64_t>::max(), true},
               {std::numeric_limits<int64_t>::min(), false}};
  for (const auto& c : cases) EXPECT_EQ(JsBundleUpdate::isCurrentFailed(c.retry), c.failed) << c.retry;
}

}  // namespace
