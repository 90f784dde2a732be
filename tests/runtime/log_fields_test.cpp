// What the runtime's lines carry to the system's log: the console's levels as priorities, the bundle
// that runs, the fatal line's reason, and a settlement that a reload dropped at debug priority.
#include <gtest/gtest.h>

#include "platform/runtime/script_bridge.h"
#include "tests/runtime/test_modules.h"
#include "tests/support/log_records.h"
#include "tests/support/runtime_harness.h"
#include "tests/support/shell_process.h"
#include "tests/support/stderr_capture.h"

namespace {

std::string field(const LogRecords::Record& record, const std::string& key) {
  auto it = record.find(key);
  return it == record.end() ? "(none)" : it->second;
}

class LogFields : public ::testing::Test {
 protected:
  void SetUp() override { board::reset(); }

  std::shared_ptr<RootView> show(const std::string& fixture) {
    delegate.answerNext(RuntimeFixtureURL(fixture));
    auto bridge = std::make_shared<ScriptBridge>(delegate, std::nullopt);
    return std::make_shared<RootView>(bridge, "Test", NSDictionary{});
  }

  LogRecords records;
  StderrCapture log;
  ScriptedDelegate delegate;
};

TEST_F(LogFields, TheConsoleWritesEachLevelAtItsPriorityWithTheBundle) {
  struct Case {
    const char* text;
    const char* priority;
  };
  const Case cases[] = {
      {"plain 1 true null undefined", "5"},      {R"({"a":1,"b":[1,2]})", "6"}, {"warned", "4"}, {"Error: shown", "3"},
      {R"(debugged {"nested":{"x":"y"}})", "7"},
  };
  auto view = show("console.js");
  ASSERT_TRUE(RunMainLoopUntil([] { return board::count("done") == 1; }));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<LogRecords::Record> found = records.withMessage(c.text);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(field(found[0], "PRIORITY"), c.priority);
    EXPECT_EQ(field(found[0], "TAVREL_TAG"), "console");
    EXPECT_EQ(field(found[0], "TAVREL_BUNDLE"), RuntimeFixtureURL("console.js").absoluteString());
    // Standard error has the same text, once.
    EXPECT_EQ(log.count(c.text), 1u) << log.text();
  }
}

// A settlement after its start went is what every reload that a promise method asks for brings
// (the update module's reloadApp resolves after its reload has begun): a debug line, not a warning.
TEST_F(LogFields, ASettlementDroppedByAReloadIsADebugLine) {
  auto view = show("reload.js");
  ASSERT_TRUE(RunMainLoopUntil([] { return board::parked().size() == 1; }));
  view->bridge()->reload("drop the parked call");
  board::parked()[0].resolve(PropertyValue("late"));
  const std::string line = "Tavrel: ProbeModule.park settled after its start was torn down; dropped";
  std::vector<LogRecords::Record> found = records.withMessage(line);
  ASSERT_EQ(found.size(), 1u) << log.text();
  EXPECT_EQ(field(found[0], "PRIORITY"), "7");
  EXPECT_EQ(field(found[0], "TAVREL_TAG"), "Tavrel");
  EXPECT_EQ(log.count(line), 1u);
  ASSERT_TRUE(RunMainLoopUntil([] { return board::count("start") == 2; }));
}

// The fatal line, in a process of its own: error priority, the reason and the bundle as fields, and
// its text once on standard error.
TEST(FatalLogFields, TheFatalLineIsAnErrorWithItsReasonAndBundle) {
  struct Case {
    const char* fixture;
    bool hasLocation;
    const char* reasonStart;
  };
  const Case cases[] = {
      {"throw_at_start.js", true, "uncaught exception in the bundle: Error: thrown at start ("},
      {"no_such_bundle.js", true, "cannot read the bundle"},
      {"mount.js", false, "the delegate gave no bundle location for the first start"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    std::vector<std::string> argv{TAVREL_RUNTIME_HOST, "--log-fields"};
    if (!c.hasLocation) argv.push_back("--no-location");
    argv.push_back(RuntimeFixturePath(c.fixture));
    ShellProcess host(argv);
    ASSERT_EQ(host.wait(), kScriptFatalExitStatus) << host.output();
    std::vector<std::string> fatal = host.linesWith("Tavrel: fatal: ");
    // The line itself, and the fields line that shows it as MESSAGE.
    ASSERT_EQ(fatal.size(), 2u) << host.output();
    const std::string& fields = fatal[0].rfind("fields:", 0) == 0 ? fatal[0] : fatal[1];
    const std::string& line = fatal[0].rfind("fields:", 0) == 0 ? fatal[1] : fatal[0];
    ASSERT_EQ(line.rfind(std::string("Tavrel: fatal: ") + c.reasonStart, 0), 0u) << line;
    std::string reason = line.substr(std::string("Tavrel: fatal: ").size());
    EXPECT_NE(fields.find(" MESSAGE=" + line + " PRIORITY=3 "), std::string::npos) << fields;
    EXPECT_NE(fields.find(" TAVREL_TAG=Tavrel "), std::string::npos) << fields;
    EXPECT_NE(fields.find(" TAVREL_REASON=" + reason), std::string::npos) << fields;
    std::string bundle =
        c.hasLocation ? " TAVREL_BUNDLE=" + RuntimeFixtureURL(c.fixture).absoluteString() + " " : " TAVREL_BUNDLE=";
    EXPECT_EQ(fields.find(bundle) != std::string::npos, c.hasLocation) << fields;
  }
}

}  // namespace
