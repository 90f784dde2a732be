// A rollback, and why: a bundle that throws at start fails its two counted starts, and then both the
// old bundle that runs in its place (through the script module) and tavrel-device status name the
// failed bundle, the exception and its position.
#include <gtest/gtest.h>
#include <signal.h>

#include "tests/support/bundle_record.h"
#include "tests/support/shell_process.h"
#include "tests/tools/devtool_support.h"

namespace {

TEST(RollbackReason, TheOldBundleAndStatusSayWhichBundleFailedHowAndWhere) {
  TempContainer container;
  // C throws at its line 2; B reports what the history module says about C, then confirms in its place.
  MakeBundleFolder(container.documents() + "/bundles/C", "// C\nthrow new Error(\"C is broken\");\n");
  MakeBundleFolder(
      container.documents() + "/bundles/B",
      "const history = tavrel.module(\"BundleHistoryModule\");\n"
      "const updates = tavrel.module(\"JsBundleUpdateModule\");\n"
      "tavrel.registerComponent(\"Tavrel\", async () => {\n"
      "  const failure = await history.getLastFailure(await updates.getCurrentFailed());\n"
      "  console.log(\"B: \" + failure.bundle + \" failed: \" + failure.reason + \" at \" + "
      "failure.position + \" (\" + failure.why + \" \" + failure.trial + \")\");\n"
      "  const starts = await history.getStarts(3);\n"
      "  console.log(\"B: last starts \" + starts.map((s) => s.bundle + \"/\" + s.outcome).join(\", \"));\n"
      "  await updates.markCurrentWorking();\n"
      "  console.log(\"B: confirmed\");\n"
      "});\n");
  BundleRecord::installed("C", "B", 0).store();
  for (int i = 0; i < 2; ++i) {
    ShellProcess crash({TavrelExecutable()});
    ASSERT_EQ(crash.wait(), 70) << crash.output();
  }
  ShellProcess shell({TavrelExecutable()});
  ASSERT_TRUE(shell.waitForLine("B: confirmed")) << shell.output();
  std::string position = DownloadedBundleURL(container, "C") + ":2:";
  std::vector<std::string> said = shell.linesWith("B: C failed: uncaught exception in the bundle: Error: C is broken");
  ASSERT_EQ(said.size(), 1u) << shell.output();
  EXPECT_NE(said[0].find(" at " + position), std::string::npos) << said[0];
  EXPECT_NE(said[0].find("(trial 2)"), std::string::npos) << said[0];
  EXPECT_FALSE(shell.linesWith("B: last starts C/ended by the fatal path, C/ended by the fatal path, B/").empty())
      << shell.output();

  ToolRun status = Tool({"status"});
  ASSERT_EQ(status.status, 0) << status.output;
  EXPECT_NE(status.output.find("Failed:     \"C\" ended through the fatal path at "), std::string::npos)
      << status.output;
  EXPECT_NE(status.output.find("before it mounted: uncaught exception in the bundle: Error: C is broken (" + position),
            std::string::npos)
      << status.output;
  EXPECT_NE(status.output.find("  runs:     "), std::string::npos) << status.output;
  EXPECT_NE(status.output.find("\"B\" (rollback: the current bundle \"C\" had failed): confirmed in place of the "
                               "failed current bundle"),
            std::string::npos)
      << status.output;
  ToolRun json = Tool({"status", "--json"});
  std::string failure = JsonMember(json.output, "failure");
  EXPECT_NE(failure.find("\"bundle\": \"C\""), std::string::npos) << failure;
  EXPECT_NE(failure.find("\"position\": \"" + position), std::string::npos) << failure;

  ToolRun history = Tool({"history", "--json"});
  ASSERT_EQ(history.status, 0) << history.output;
  EXPECT_NE(history.output.find("\"why\": \"rollback\""), std::string::npos) << history.output;

  // After a reset under the running shell, status no longer claims that the record holds its start.
  ASSERT_EQ(Tool({"reset", "--yes"}).status, 0);
  status = Tool({"status"});
  EXPECT_EQ(status.output.find("the record already holds the start it runs"), std::string::npos) << status.output;
  EXPECT_NE(status.output.find("the record no longer holds the start it runs"), std::string::npos) << status.output;
  shell.signal(SIGTERM);
  EXPECT_EQ(shell.wait(), 0) << shell.output();
}

}  // namespace
