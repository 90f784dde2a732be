// The shared cast context is set once per process; this file's one test walks through its whole life.
#include <gtest/gtest.h>

#include "platform/cast/cast_context.h"
#include "platform/foundation/ns_exception.h"
#include "tests/support/fresh_process.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/temp_container.h"

namespace {

void walkThroughTheSharedContextsLife() {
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
  // The default receiver is the one the log and the set context name.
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
  InFreshProcess(walkThroughTheSharedContextsLife);
}

}  // namespace
