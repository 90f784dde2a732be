// The orientation lock through its script-visible methods, called as the runtime calls them: each
// method record's synchronous function on the calling thread.
#include "platform/orientation/orientation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "tests/support/fresh_process.h"
#include "tests/support/temp_container.h"

namespace {

const MethodRecord& method(const std::vector<MethodRecord>& methods, const std::string& name) {
  auto it =
      std::find_if(methods.begin(), methods.end(), [&](const MethodRecord& m) { return m.nativeSignature == name; });
  if (it == methods.end()) throw std::runtime_error("no method " + name);
  return *it;
}

PropertyValue call(const std::string& name) {
  Orientation module;
  return method(module.exportedMethods(), name).synchronousMethod(NSArray{});
}

TEST(OrientationTest, AllowsAllOrientationsUntilAScriptLocksOne) {
  InFreshProcess([] {
    EXPECT_EQ(Orientation::getOrientation(), UIInterfaceOrientationMaskAll);
    EXPECT_EQ(call("getOrientationMask"), PropertyValue(int64_t{UIInterfaceOrientationMaskAll}));
  });
}

TEST(OrientationTest, ExportsSixSynchronousMethodsWithoutArguments) {
  Orientation module;
  std::vector<MethodRecord> methods = module.exportedMethods();
  std::set<std::string> names;
  for (const MethodRecord& m : methods) {
    names.insert(m.nativeSignature);
    EXPECT_TRUE(m.isSynchronous) << m.nativeSignature;
    EXPECT_TRUE(m.synchronousMethod) << m.nativeSignature;
    EXPECT_FALSE(m.promiseMethod) << m.nativeSignature;
    // Scripts call them by the native name.
    EXPECT_TRUE(m.scriptName.empty() || m.scriptName == m.nativeSignature) << m.nativeSignature;
    EXPECT_EQ(m.nativeSignature.find(':'), std::string::npos) << m.nativeSignature;
  }
  EXPECT_EQ(methods.size(), 6u);
  EXPECT_EQ(names, (std::set<std::string>{"lockToPortrait", "lockToLandscape", "lockToLandscapeLeft",
                                          "lockToLandscapeRight", "unlockAllOrientations", "getOrientationMask"}));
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

INSTANTIATE_TEST_SUITE_P(
    Table, Lock,
    ::testing::Values(LockCase{"lockToPortrait", UIInterfaceOrientationMaskPortrait, "Orientation: mask 2, portrait"},
                      LockCase{"lockToLandscape", UIInterfaceOrientationMaskLandscape,
                               "Orientation: mask 24, landscape-left,landscape-right"},
                      LockCase{"lockToLandscapeLeft", UIInterfaceOrientationMaskLandscapeLeft,
                               "Orientation: mask 16, landscape-left"},
                      LockCase{"lockToLandscapeRight", UIInterfaceOrientationMaskLandscapeRight,
                               "Orientation: mask 8, landscape-right"},
                      LockCase{"unlockAllOrientations", UIInterfaceOrientationMaskAll,
                               "Orientation: mask 30, portrait,portrait-upside-down,landscape-left,landscape-right"}));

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
