// The orientation lock through its script-visible methods, called as the runtime calls them: each
// method record's synchronous function on the calling thread.
#include "platform/orientation/orientation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "tests/support/fresh_process.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/temp_container.h"

namespace {

const MethodRecord& method(const std::vector<MethodRecord>& methods, const std::string& name) {
  auto it =
      std::find_if(methods.begin(), methods.end(), [&](const MethodRecord& m) { return m.nativeSignature == name; });
  if (it == methods.end()) throw std::runtime_error("no method " + name);
  return *it;
}

// Calls `name` as a script does: synchronously, by its native name, without arguments.
PropertyValue call(const std::string& name) {
  std::vector<MethodRecord> methods = Orientation().exportedMethods();
  const MethodRecord& m = method(methods, name);
  EXPECT_TRUE(m.isSynchronous) << name;
  EXPECT_FALSE(m.promiseMethod) << name;
  EXPECT_TRUE(m.scriptName.empty() || m.scriptName == m.nativeSignature) << name;
  EXPECT_EQ(m.nativeSignature.find(':'), std::string::npos) << name;
  if (!m.synchronousMethod) throw std::runtime_error(name + " has no synchronous function");
  return m.synchronousMethod(NSArray{});
}

TEST(OrientationTest, AllowsAllOrientationsUntilAScriptLocksOne) {
  InFreshProcess([] {
    EXPECT_EQ(Orientation::getOrientation(), UIInterfaceOrientationMaskAll);
    EXPECT_EQ(call("getOrientationMask"), PropertyValue(int64_t{UIInterfaceOrientationMaskAll}));
  });
}

struct LockCase {
  const char* method;
  UIInterfaceOrientationMask mask;
  const char* logLine;
};
void PrintTo(const LockCase& c, std::ostream* os) { *os << c.method; }

class Lock : public ::testing::TestWithParam<LockCase> {};

TEST_P(Lock, SetsTheMaskThatTheApplicationAndScriptsThenRead) {
  const LockCase& c = GetParam();
  // Start from a mask that differs from the expected one, so the change is seen.
  Orientation::setOrientation(c.mask == UIInterfaceOrientationMaskPortrait ? UIInterfaceOrientationMaskLandscape
                                                                           : UIInterfaceOrientationMaskPortrait);
  StderrCapture capture;
  EXPECT_TRUE(call(c.method).isNone()) << c.method << " returns nothing";
  EXPECT_EQ(capture.finish(), std::string(c.logLine) + "\n");
  EXPECT_EQ(Orientation::getOrientation(), c.mask);
  EXPECT_EQ(call("getOrientationMask"), PropertyValue(int64_t{c.mask}));
}

const LockCase kLocks[] = {
    LockCase{"lockToPortrait", UIInterfaceOrientationMaskPortrait, "Orientation: mask 2, portrait"},
    LockCase{"lockToLandscape", UIInterfaceOrientationMaskLandscape,
             "Orientation: mask 24, landscape-left,landscape-right"},
    LockCase{"lockToLandscapeLeft", UIInterfaceOrientationMaskLandscapeLeft, "Orientation: mask 16, landscape-left"},
    LockCase{"lockToLandscapeRight", UIInterfaceOrientationMaskLandscapeRight, "Orientation: mask 8, landscape-right"},
    LockCase{"unlockAllOrientations", UIInterfaceOrientationMaskAll,
             "Orientation: mask 30, portrait,portrait-upside-down,landscape-left,landscape-right"}};

INSTANTIATE_TEST_SUITE_P(Table, Lock, ::testing::ValuesIn(kLocks));

// Scripts see exactly the methods the table above locks with, and the mask reader; each answers when
// called as a script calls it.
TEST(OrientationTest, ExportsTheLocksOfTheTableAndTheMaskReaderEachCallableAsScriptsCallIt) {
  StderrCapture quiet;
  std::multiset<std::string> exported;
  for (const MethodRecord& m : Orientation().exportedMethods()) exported.insert(m.nativeSignature);
  std::multiset<std::string> tested = {"getOrientationMask"};
  for (const LockCase& c : kLocks) tested.insert(c.method);
  EXPECT_EQ(exported, tested);
  for (const std::string& name : exported) {
    PropertyValue answer = call(name);
    if (name == "getOrientationMask")
      EXPECT_EQ(answer, PropertyValue(int64_t{Orientation::getOrientation()}));
    else
      EXPECT_TRUE(answer.isNone()) << name;
  }
}

TEST(OrientationTest, ALockMadeOnTheScriptThreadIsSeenByTheMainThread) {
  StderrCapture quiet;
  Orientation::setOrientation(UIInterfaceOrientationMaskAll);
  const std::set<UIInterfaceOrientationMask> valid = {UIInterfaceOrientationMaskPortrait,
                                                      UIInterfaceOrientationMaskLandscape};
  std::atomic<bool> done{false};
  std::thread script([&] {
    for (int i = 0; i < 200; ++i) call(i % 2 ? "lockToPortrait" : "lockToLandscape");
    done = true;
  });
  // The main thread asks while the script thread locks; every answer is one of the masks it set.
  while (!done) {
    UIInterfaceOrientationMask mask = Orientation::getOrientation();
    if (mask != UIInterfaceOrientationMaskAll) {
      EXPECT_TRUE(valid.count(mask)) << mask;
    }
  }
  script.join();
  EXPECT_EQ(Orientation::getOrientation(), UIInterfaceOrientationMaskPortrait);
}

}  // namespace
