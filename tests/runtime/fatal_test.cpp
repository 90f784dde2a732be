// What ends the process: each case runs one bundle in a process of its own (runtime_host) and checks
// that it ends with status 70 after exactly one fatal log line that names the reason.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/runtime/script_bridge.h"
#include "tests/support/runtime_harness.h"
#include "tests/support/shell_process.h"

namespace {

// One row of the table: the host's command line and what its output must then show. Fields left
// out of a row keep their defaults, so a case expects no mount unless it says so.
struct FatalCase {
  const char* name;
  std::vector<std::string> arguments;  // for runtime_host; "@name" is the fixture tests/fixtures/runtime/name
  // Each part must occur somewhere in the fatal line; their order is not checked.
  std::vector<std::string> reasonParts;
  bool mountsFirst = false;  // the failure comes in a callback after the mount
};

// googletest finds this by argument-dependent lookup and shows the case's name in failure messages
// instead of its raw contents.
void PrintTo(const FatalCase& c, std::ostream* out) { *out << c.name; }

std::string fixtureURL(const std::string& name) { return RuntimeFixtureURL(name).absoluteString(); }

std::vector<FatalCase> Cases() {
  return {
      {"MissingFile", {"@no_such_bundle.js"}, {"cannot read the bundle", "no_such_bundle.js", "No such file"}},
      {"FolderWhereTheFileShouldBe", {"@"}, {"cannot read the bundle", "runtime"}},
      {"NotAFileURL", {"--url", "https://example.com/index.js"}, {"not a file URL", "https://example.com/index.js"}},
      {"SyntaxError",
       {"@syntax_error.js"},
       {"uncaught exception in the bundle: SyntaxError", fixtureURL("syntax_error.js") + ":3"}},
      {"ThrowAtStart",
       {"@throw_at_start.js"},
       {"uncaught exception in the bundle: Error: thrown at start", fixtureURL("throw_at_start.js") + ":2:"}},
      {"ThrowInATimer",
       {"@throw_in_timer.js"},
       {"uncaught exception in a timer: Error: thrown in a timer", fixtureURL("throw_in_timer.js") + ":3:"},
       true},
      {"ThrowInAListener",
       {"@throw_in_listener.js"},
       {"uncaught exception in a listener of \"beacon\": Error: thrown in a listener",
        fixtureURL("throw_in_listener.js") + ":3:"},
       true},
      {"ThrowInTheComponent",
       {"@throw_in_component.js"},
       {"uncaught exception in the component \"Tavrel\": Error: thrown in the component",
        fixtureURL("throw_in_component.js") + ":3:"}},
      {"UnregisteredComponent", {"@unregistered.js"}, {"the bundle registered no component named \"Tavrel\""}},
      {"NotUTF8", {"@not_utf8.js"}, {"not_utf8.js is not UTF-8 text: bytes that are not UTF-8 at byte 6"}},
      {"NoLocationAtTheFirstStart", {"--no-location", "@mount.js"}, {"no bundle location for the first start"}},
  };
}

class FatalTest : public ::testing::TestWithParam<FatalCase> {};

TEST_P(FatalTest, EndsTheProcessWithStatus70AndOneLogLine) {
  const FatalCase& c = GetParam();
  std::vector<std::string> argv{TAVREL_RUNTIME_HOST};
  // Only a leading "@" is replaced: "@mount.js" becomes that fixture's path, a bare "@" passes an
  // empty name, and "--url" goes through as it is.
  for (const std::string& a : c.arguments) argv.push_back(a.rfind('@', 0) == 0 ? RuntimeFixturePath(a.substr(1)) : a);
  ShellProcess host(argv);
  // A bundle that keeps running makes the host return 3 after 60 seconds, which fails here.
  ASSERT_EQ(host.wait(), kScriptFatalExitStatus) << host.output();
  std::vector<std::string> fatal = host.linesWith("Tavrel: fatal: ");
  // This must stop the test on a mismatch, since fatal[0] is read below.
  ASSERT_EQ(fatal.size(), 1u) << host.output();
  for (const std::string& part : c.reasonParts) EXPECT_NE(fatal[0].find(part), std::string::npos) << fatal[0];
  EXPECT_EQ(host.linesWith("Tavrel: mounted").size(), c.mountsFirst ? 1u : 0u) << host.output();
}

// The names become test name suffixes, so they must be unique and hold only letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Bundles, FatalTest, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
