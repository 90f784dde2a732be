// The methods of the module "JsBundleUpdateModule", called directly over a real store in a temporary
// container.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "bundle_update/modules/js_bundle_update.h"
#include "bundle_update/record/bundle_record.h"
#include "bundle_update/record/start_history.h"
#include "platform/foundation/ns_bundle.h"
#include "tests/support/bundle_record.h"
#include "tests/support/package_test.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/temp_container.h"

namespace {

// How one promise call settled.
struct Settlement {
  // Counts resolves and rejects together. A promise may settle once, so call() and install()
  // expect exactly 1, which catches both a method that never answers and one that answers twice.
  int calls = 0;
  bool resolved = false;
  // Empty after a rejection and also after a resolve without a value; `resolved` tells the two
  // apart.
  std::optional<PropertyValue> value;
  std::string code, message;
  // Whether a rejection carried the optional third argument; the tests expect that it does not.
  bool errorObject = false;
};

using Method = void (JsBundleUpdate::*)(PromiseResolveBlock, PromiseRejectBlock);

// Each call() and install() makes a new module instance, so nothing a test sees carried from one
// call to the next is held in an instance.
class Module : public PackageTest {
 protected:
  // The block keeps a reference to `s`, so the Settlement has to live until the method has
  // settled. The callers below rely on that happening before the method returns.
  static PromiseResolveBlock resolver(Settlement& s) {
    return [&s](const std::optional<PropertyValue>& value) {
      ++s.calls;
      s.resolved = true;
      s.value = value;
    };
  }
  static PromiseRejectBlock rejecter(Settlement& s) {
    return [&s](const std::string& code, const std::string& message, const std::optional<PropertyValue>& error) {
      ++s.calls;
      s.code = code;
      s.message = message;
      s.errorObject = error.has_value();
    };
  }

  // Calls a method of an instance that runs `running`, the way the runtime would.
  Settlement call(Method method, const std::optional<std::string>& running = std::nullopt) {
    JsBundleUpdate module;
    module.setBundleURLForTesting(running ? JsBundleUpdate::bundleURLForName(*running) : std::nullopt);
    Settlement s;
    // Only the output of the method itself is captured. Each call replaces log_, so a test has to
    // read it before the next one.
    StderrCapture capture;
    (module.*method)(resolver(s), rejecter(s));
    log_ = capture.finish();
    EXPECT_EQ(s.calls, 1);
    return s;
  }
  // Kept apart from call() because setNewBundle takes a name and does not fit the Method type.
  Settlement install(const std::optional<std::string>& name) {
    JsBundleUpdate module;
    Settlement s;
    StderrCapture capture;
    module.setNewBundle(name, resolver(s), rejecter(s));
    log_ = capture.finish();
    EXPECT_EQ(s.calls, 1);
    return s;
  }

  // Turns a missing value and a value of another type into words, so one string comparison covers
  // both and a failure prints which it was.
  static std::string text(const std::optional<PropertyValue>& v) {
    if (!v) return "no value";
    if (const auto* s = v->get<std::string>()) return *s;
    return "another type";
  }

  std::string log_;
};

TEST_F(Module, SetNewBundleInstallsTheNameOverWorkingFailedAndTheSameCurrent) {
  using R = BundleRecord;
  // The arguments of installed are the current name, the old name and the retry count. Only a
  // current bundle marked working, with a count of -1, becomes the old one: A over X at -1 gives B
  // over A, while A over X at 0 or 1 gives B over X. A successful install starts the new bundle at
  // 0.
  struct Case {
    const char* what;
    R before;
    std::optional<std::string> name;
    R after;
    std::string rejection;  // empty: resolves without a value
  } cases[] = {
      {"over a working bundle", R::installed("A", "X", -1), "B", R::installed("B", "A", 0), ""},
      {"over a bundle on trial old stays", R::installed("A", "X", 1), "B", R::installed("B", "X", 0), ""},
      {"over a fresh install old stays", R::installed("A", "X", 0), "B", R::installed("B", "X", 0), ""},
      {"over a failed bundle old stays", R::installed("B", "A", 2), "C", R::installed("C", "A", 0), ""},
      {"the built-in bundle by name", R::installed("B", "A", -1), "default", R::installed("default", "B", 0), ""},
      {"the same name", R::installed("B", "A", 1), "B", R::installed("B", "A", 1),
       "The current and new bundle are the same"},
      {"an absent name", R::installed("B", "A", 1), std::nullopt, R::installed("B", "A", 1),
       "The bundle name is not usable: it is missing"},
      {"an empty name", R::installed("B", "A", 1), "", R::installed("B", "A", 1),
       "The bundle name is not usable: it is empty"},
      {"a name with a slash", R::installed("B", "A", 1), "../etc", R::installed("B", "A", 1),
       "The bundle name is not usable: it holds a \"/\""},
      {"a dot-dot name", R::installed("B", "A", 1), "..", R::installed("B", "A", 1),
       "The bundle name is not usable: it is \"..\""},
      // A script string with a lone surrogate reaches the module in the bytes of its code unit, which
      // are not UTF-8: altered to U+FFFD it would collide with another name.
      {"a name with a lone surrogate", R::installed("B", "A", 1), "x\xED\xA0\x80y", R::installed("B", "A", 1),
       "The bundle name is not usable: it is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.before.store();
    Settlement s = install(c.name);
    // The whole record is compared, so a refused name must leave the count as well as both names
    // untouched.
    EXPECT_EQ(BundleRecord::stored(), c.after);
    if (c.rejection.empty()) {
      EXPECT_TRUE(s.resolved);
      EXPECT_FALSE(s.value);
    } else {
      EXPECT_FALSE(s.resolved);
      // The "%@" is expected literally: it is part of the code scripts receive and is not filled
      // in.
      EXPECT_EQ(s.code, "%@: ERROR, setNewBundle, ");
      EXPECT_EQ(s.message, c.rejection);
      EXPECT_FALSE(s.errorObject);
    }
  }
}

TEST_F(Module, QueriesReportTheOldBundleAsCurrentOnceTheCurrentOneHasFailed) {
  // The current bundle counts as failed from a retry of 2. At 1 getCurrent still gives B and
  // nothing has failed; at 2 it gives A and the failed one is B, and 7 shows that higher counts
  // behave the same.
  struct Case {
    int64_t retry;
    std::string current, failed;
  } cases[] = {{-1, "B", "no value"}, {0, "B", "no value"}, {1, "B", "no value"}, {2, "A", "B"}, {7, "A", "B"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.retry);
    BundleRecord::installed("B", "A", c.retry).store();
    EXPECT_EQ(text(call(&JsBundleUpdate::getCurrent).value), c.current);
    EXPECT_EQ(text(call(&JsBundleUpdate::getCurrentFailed).value), c.failed);
    EXPECT_EQ(BundleRecord::stored().retry, c.retry) << "a query never counts";
  }
  // An absent name resolves without a value.
  BundleRecord::installed(std::nullopt, "A", 0).store();
  // The old name A is recorded here, yet it does not stand in for the missing current one.
  Settlement s = call(&JsBundleUpdate::getCurrent);
  EXPECT_TRUE(s.resolved);
  EXPECT_FALSE(s.value);
}

TEST_F(Module, TheWorkingMarkConfirmsOnlyTheBundleThatRuns) {
  using R = BundleRecord;
  // `retryAfter` is -1 only where the running bundle is the recorded current one, or is the
  // built-in one while no current is recorded. In the other rows the count stays as it was.
  struct Case {
    const char* what;
    R before;
    std::optional<std::string> running;
    int64_t retryAfter;
    bool inPlaceOfTheFailed = false;
  } cases[] = {
      {"the current bundle confirms itself", R::installed("B", "A", 1), "B", -1},
      {"the built-in bundle as current", R::installed("default", "A", 0), "default", -1},
      // Recorded as the old bundle's own mark in the failed one's place: C stays failed.
      {"the old bundle running for a failed one", R::installed("C", "B", 2), "B", 2, true},
      {"a bundle that installed another", R::installed("C", "B", 0), "B", 0},
      {"the built-in fallback for a failed one", R::installed("C", "default", 3), "default", 3},
      // The selection ran the built-in bundle for an absent current: that is the bundle that confirms.
      {"the built-in bundle for an absent current", R::installed(std::nullopt, "A", 1), "default", -1},
      {"a downloaded bundle for an absent current", R::installed(std::nullopt, "A", 1), "A", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.before.store();
    Settlement s = call(&JsBundleUpdate::markCurrentWorking, c.running);
    EXPECT_TRUE(s.resolved);
    EXPECT_FALSE(s.value);
    // Starts from the earlier record and changes the count alone, so a mark that touched either
    // name would fail the comparison.
    R after = c.before;
    after.retry = c.retryAfter;
    EXPECT_EQ(BundleRecord::stored(), after);
    // Picks the log line to expect. For C over B at 0 with B running, the count stays 0 and the
    // mark is reported as ignored; for C over B at 2, the line about the old bundle is expected
    // instead.
    bool refused = c.retryAfter != -1 && !c.inPlaceOfTheFailed;
    EXPECT_EQ(log_.find("JsBundleUpdate: markCurrentWorking ignored: ") != std::string::npos, refused) << log_;
    EXPECT_EQ(log_.find("JsBundleUpdate: markCurrentWorking from the old bundle ") != std::string::npos,
              c.inPlaceOfTheFailed)
        << log_;
  }
}

TEST_F(Module, BinaryVersionNeedsNoStore) {
  JsBundleUpdate module;
  EXPECT_EQ(module.getBinaryVersion(), "1.0.0");
  // Asking for the version must not create the store file either.
  EXPECT_FALSE(std::filesystem::exists(container_.storePath()));
}

TEST_F(Module, MethodRecordsAreThoseScriptsCall) {
  JsBundleUpdate module;
  std::vector<std::string> names;
  // The list is compared in order, so adding, removing or moving an exported method means changing
  // the expectation below.
  for (const MethodRecord& m : module.exportedMethods()) {
    names.push_back(m.exposedName() + (m.isSynchronous ? " sync" : " promise"));
    EXPECT_TRUE(m.scriptName.empty());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"reloadApp promise", "getBinaryVersion sync", "getCurrent promise",
                                             "getCurrentFailed promise", "markCurrentWorking promise",
                                             "setNewBundle promise"}));
  EXPECT_TRUE(module.supportedEvents().empty());
}

TEST_F(Module, AStoreExceptionRejectsEachGuardedMethodWithItsCodeAndTheReason) {
  // A file where the Preferences folder should be: the store can be neither read nor written.
  TempContainer::writeFile(container_.container() + "/Library/Preferences", "");
  // These three take only the promise pair and so fit in a table; setNewBundle is tried after the
  // loop through install().
  struct Case {
    const char* code;
    Method method;
  } cases[] = {
      {"%@: ERROR, getCurrent, ", &JsBundleUpdate::getCurrent},
      {"%@: ERROR, getCurrentFailed, ", &JsBundleUpdate::getCurrentFailed},
      {"%@: ERROR, markCurrentWorking, ", &JsBundleUpdate::markCurrentWorking},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    Settlement s = call(c.method, "default");
    EXPECT_FALSE(s.resolved);
    EXPECT_EQ(s.code, c.code);
    // The reason has to name the store's path, so that a script's error report shows which file
    // could not be used.
    EXPECT_NE(s.message.find(container_.storePath()), std::string::npos) << s.message;
    EXPECT_FALSE(s.errorObject);
  }
  Settlement s = install("B");
  EXPECT_EQ(s.code, "%@: ERROR, setNewBundle, ");
  EXPECT_NE(s.message.find(container_.storePath()), std::string::npos) << s.message;
  // The log carries the same message the script was given, on one line.
  EXPECT_NE(log_.find("JsBundleUpdate: setNewBundle error=" + s.message + "\n"), std::string::npos) << log_;
}

}  // namespace

namespace {

// Under the last resort the built-in bundle runs in place of the failed current one and of the old
// one that failed in its place: getCurrent names it, getCurrentFailed still names the failed one.
TEST_F(Module, GetCurrentNamesTheBuiltInBundleUnderTheLastResort) {
  // With a count of 2, B has already failed, so the starts below select A.
  BundleRecord::installed("B", "A", 2).store();
  // Invented process ids, a new one for each start, let one test process play three starts in a
  // row: 2000000 and 2000001 for the two crashes, then 2000002.
  int64_t pid = 2'000'000;
  // A must crash twice in B's place before the last resort applies; both starts still select A and
  // getCurrent still names it.
  for (int i = 0; i < 2; ++i) {
    start_history::beginProcessForTesting(pid++);
    std::optional<NSURL> url = JsBundleUpdate::getBundleURL();
    ASSERT_EQ(url, JsBundleUpdate::bundleURLForName("A"));
    EXPECT_EQ(text(call(&JsBundleUpdate::getCurrent, "A").value), "A");
    JsBundleUpdate::fatalEnd(FatalEnd{"A crashed", url, false});
    // The starts share one real process, so marks have to be allowed again before the next one.
    bundle_record::allowMarksAgainForTesting();
  }
  start_history::beginProcessForTesting(pid++);
  // The third start selects neither B nor A but the package's own bundle.
  EXPECT_EQ(JsBundleUpdate::getBundleURL(), JsBundleUpdate::originalGetBundleURL());
  EXPECT_EQ(text(call(&JsBundleUpdate::getCurrent, "default").value), "default");
  // Still B, although A was the last to crash: the failed bundle is the recorded current one.
  EXPECT_EQ(text(call(&JsBundleUpdate::getCurrentFailed, "default").value), "B");
  // An install ends it.
  ASSERT_TRUE(install("C").resolved);
  // The built-in bundle is still the one running, but the newly installed name is now what
  // getCurrent reports.
  EXPECT_EQ(text(call(&JsBundleUpdate::getCurrent, "default").value), "C");
  // Goes back to the real process id, so later tests in this process do not inherit an invented
  // one.
  start_history::beginProcessForTesting(::getpid());
}

}  // namespace
