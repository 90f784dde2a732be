// TAVREL_EXIT_AFTER_MOUNT: a device that ends the application once its first root component has
// mounted, as the launch benchmarks need. The real executable in a temporary container.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>

#include "tests/support/bundle_record.h"
#include "tests/support/shell_process.h"
#include "tests/support/temp_container.h"

namespace {

constexpr const char* kMounted = "Tavrel: mounted Tavrel";
constexpr const char* kEnding = "Tavrel: ending the process after the mount, as the device profile asks";

int device(const std::vector<std::string>& args, std::string* output) {
  std::vector<std::string> argv{
      (std::filesystem::path(TavrelExecutable()).parent_path().parent_path() / "tavrel-device").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunToEnd(argv, output);
}

TEST(ExitAfterMount, OneEndsTheProcessWithStatusZeroRightAfterTheMountWithTheStartCounted) {
  TempContainer container;
  // A bundle on trial: the start is counted before the bundle runs, so the count is on disk when the
  // process ends at the mount.
  BundleRecord::installed("default", "default", 0).store();
  ShellProcess shell({TavrelExecutable()}, {{"TAVREL_EXIT_AFTER_MOUNT", "1"}});
  ASSERT_EQ(shell.wait(), 0) << shell.output();
  std::vector<std::string> lines = shell.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), kEnding) << shell.output();
  EXPECT_EQ(shell.linesWith(kMounted).size(), 1u) << shell.output();
  EXPECT_EQ(BundleRecord::stored(), BundleRecord::installed("default", "default", 1));
}

TEST(ExitAfterMount, AnyOtherValueLetsTheApplicationRunOn) {
  struct Case {
    const char* value;  // "" leaves the variable unset
    bool logged;        // a value that is neither 1 nor 0 is named in the log
  } cases[] = {{"", false}, {"0", false}, {"yes", true}, {"2", true}, {" 1", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("TAVREL_EXIT_AFTER_MOUNT=\"") + c.value + "\"");
    TempContainer container;
    ShellProcess shell({TavrelExecutable()}, {{"TAVREL_EXIT_AFTER_MOUNT", c.value}});
    ASSERT_TRUE(shell.waitForLine(kMounted)) << shell.output();
    // Still there to answer after the mount.
    std::string out;
    EXPECT_EQ(device({"orientations"}, &out), 0) << out;
    EXPECT_TRUE(shell.running());
    EXPECT_TRUE(shell.linesWith(kEnding).empty()) << shell.output();
    std::string complaint =
        std::string("DeviceProfile: TAVREL_EXIT_AFTER_MOUNT=\"") + c.value + "\" is not 1 or 0; using 0";
    EXPECT_EQ(shell.linesWith(complaint).size(), c.logged ? 1u : 0u) << shell.output();
    shell.signal(SIGTERM);
    EXPECT_EQ(shell.wait(), 0) << shell.output();
  }
}

}  // namespace
