// The shared cast context is set once per process; this file's one test walks through its whole life.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>

#include "platform/cast/cast_context.h"
#include "platform/foundation/ns_exception.h"
#include "tests/support/temp_container.h"

namespace {

// Runs `checks` in a process of its own and fails with the failures they reported there. The
// "threadsafe" style starts the test executable afresh, so every run (also each --gtest_repeat
// round) finds the context unset; a forked child would inherit a context set by an earlier round.
void inFreshProcess(void (*checks)()) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::testing::TestPartResultArray failures;
        {
          ::testing::ScopedFakeTestPartResultReporter intercept(
              ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &failures);
          checks();
        }
        for (int i = 0; i < failures.size(); ++i) std::cerr << failures.GetTestPartResult(i) << "\n";
        std::exit(failures.size() == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

void walkThroughTheSharedContextsLife() {
  EXPECT_STREQ(kCastDefaultMediaReceiverApplicationID, "CC1AD845");
  try {
    CastContext::sharedInstance();
    ADD_FAILURE() << "sharedInstance before it was set did not raise";
  } catch (const NSException& e) {
    EXPECT_EQ(e.name(), NSInternalInconsistencyException);
  }

  CastDiscoveryCriteria criteria(kCastDefaultMediaReceiverApplicationID);
  CastOptions options(criteria);
  StderrCapture capture;
  CastContext::setSharedInstanceWithOptions(options);
  EXPECT_EQ(capture.finish(), "Cast: shared context set, receiver CC1AD845\n");
  EXPECT_EQ(CastContext::sharedInstance().options().discoveryCriteria().applicationID(), "CC1AD845");

  StderrCapture second;
  try {
    CastContext::setSharedInstanceWithOptions(CastOptions(CastDiscoveryCriteria("0F5096E8")));
    ADD_FAILURE() << "a second set did not raise";
  } catch (const NSException& e) {
    EXPECT_EQ(e.name(), NSInternalInconsistencyException);
    EXPECT_NE(e.reason().find("already set"), std::string::npos) << e.reason();
  }
  EXPECT_EQ(second.finish(), "") << "a refused set logs nothing";
  EXPECT_EQ(CastContext::sharedInstance().options().discoveryCriteria().applicationID(), "CC1AD845");
  EXPECT_EQ(&CastContext::sharedInstance(), &CastContext::sharedInstance());
}

TEST(CastContextTest, IsSetOnceAndASecondSetRaisesAndKeepsTheFirst) {
  inFreshProcess(walkThroughTheSharedContextsLife);
}

}  // namespace
