// Compiled into every test executable: gives the tests their fixtures folder and the built package
// through the environment (a value already set, e.g. by a person running a test by hand, is kept).
#include <cstdlib>

namespace {
const bool kEnvironmentSet = [] {
  ::setenv("TAVREL_FIXTURES", TAVREL_TEST_FIXTURES, 0);
  ::setenv("TAVREL_APP_DIR", TAVREL_TEST_APP_DIR, 0);
  return true;
}();
}  // namespace
