// tavrel-device reset and logs: the record back to a first launch, asked for on a terminal or given
// with --yes, also under a running shell; and where the shell's lines can be followed.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "platform/foundation/ns_user_defaults.h"
#include "tests/devtool/devtool_support.h"
#include "tests/support/bundle_record.h"
#include "tests/support/shell_process.h"

namespace {

// Retry 3 is above 1, so C counts as failed and the next start would run B. All four values are
// set, so a reset that leaves one behind is noticed.
const BundleRecord kFailed = BundleRecord::installed("C", "B", 3);
const BundleRecord kNoRecord{};

class Reset : public ::testing::Test {
 protected:
  TempContainer container_;
};

TEST_F(Reset, WithYesDeletesTheFourKeysAndNothingElse) {
  kFailed.store();
  // "note" lies in the same store as the record, so clearing the whole table or deleting the file
  // would lose it.
  NSUserDefaults("bundleSettings").setObject(std::string("kept"), "note");

  ToolRun run = Tool({"reset", "--yes"});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("Deleted the keys binaryVersion, current, old and retry from " + container_.storePath()),
            std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("deleting keys through SQLite is safe while a shell\nruns, deleting its files is not"),
            std::string::npos)
      << run.output;
  EXPECT_EQ(BundleRecord::stored(), kNoRecord);
  EXPECT_EQ(NSUserDefaults("bundleSettings").stringForKey("note"), "kept");
  EXPECT_TRUE(std::filesystem::exists(container_.storePath())) << "the database file stays";

  ToolRun status = Tool({"status", "--json"});
  EXPECT_EQ(JsonMember(status.output, "state"), "\"state\": \"first-launch\"");
  // And the shell agrees: its next start is a first launch.
  ShellProcess shell({TavrelExecutable()});
  ASSERT_TRUE(shell.waitForLine("JsBundleUpdate: using=")) << shell.output();
  EXPECT_FALSE(shell.linesWith("JsBundleUpdate: Binary version changed, resetting settings").empty()) << shell.output();
  EXPECT_FALSE(shell.linesWith("JsBundleUpdate: using=null").empty()) << shell.output();
}

TEST_F(Reset, JsonGivesTheKeysAndTheRecordBefore) {
  kFailed.store();
  ToolRun run = Tool({"reset", "--yes", "--json"});
  ASSERT_EQ(run.status, 0) << run.output;
  // Compared as a whole, so the order and layout of the members count too. "previous" must be read
  // before the keys are deleted: it still shows C, B and 3.
  EXPECT_EQ(run.output,
            "{\n  \"version\": 1,\n  \"reset\": true,\n  \"store\": \"" + container_.storePath() +
                "\",\n  \"deletedKeys\": [\n    \"binaryVersion\",\n    \"current\",\n    \"old\",\n    \"retry\"\n"
                "  ],\n  \"previous\": {\n    \"binaryVersion\": \"1.0.0\",\n    \"current\": \"C\",\n"
                "    \"old\": \"B\",\n    \"retry\": 3\n  }\n}\n");
}

TEST_F(Reset, WithoutATerminalAndWithoutYesItRefuses) {
  kFailed.store();
  ToolRun run = Tool({"reset"});
  EXPECT_EQ(run.status, 64) << run.output;
  EXPECT_NE(run.output.find("standard input is not a terminal; give --yes"), std::string::npos) << run.output;
  EXPECT_EQ(BundleRecord::stored(), kFailed);
}

struct AnswerCase {
  // The answer without its line end; ToolOnTerminal adds the newline, so "" is a bare Enter.
  const char* answer;
  int status;
  bool reset;
};
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << "answer \"" << c.answer << "\""; }

// Takes the container from Reset and adds the parameter, so the plain Reset tests do not have to
// become parameterized.
class ResetOnATerminal : public Reset, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(ResetOnATerminal, AsksFirst) {
  kFailed.store();
  ToolRun run = ToolOnTerminal({"reset"}, GetParam().answer);
  EXPECT_EQ(run.status, GetParam().status) << run.output;
  EXPECT_NE(run.output.find("Reset the bundle record in " + container_.storePath() + "?"), std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("now:   binaryVersion=1.0.0 current=C old=B retry=3"), std::string::npos) << run.output;
  EXPECT_EQ(BundleRecord::stored(), GetParam().reset ? kNoRecord : kFailed);
  // Comparing two booleans demands the sentence when the record was kept and forbids it when it
  // was reset.
  EXPECT_EQ(run.output.find("Nothing changed.") != std::string::npos, !GetParam().reset) << run.output;
}

// "y" and "YES" show that case does not matter, the bare Enter that the default is no, and "yes
// please" that the whole line counts and not its first word. Declining gives 1, apart from the 64
// of a reset that could not ask.
INSTANTIATE_TEST_SUITE_P(Answers, ResetOnATerminal,
                         ::testing::Values(AnswerCase{"y", 0, true}, AnswerCase{"YES", 0, true},
                                           AnswerCase{"n", 1, false}, AnswerCase{"", 1, false},
                                           AnswerCase{"yes please", 1, false}));

TEST_F(Reset, UnderARunningShell) {
  auto shell = std::make_unique<ShellProcess>(std::vector<std::string>{TavrelExecutable()});
  ASSERT_TRUE(shell->waitForLine("app: confirmed that this bundle works")) << shell->output();
  ToolRun run = Tool({"reset", "--yes"});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("The shell that runs (pid " + std::to_string(shell->pid()) +
                            ") keeps its bundle until its next start or reload."),
            std::string::npos)
      << run.output;
  EXPECT_EQ(BundleRecord::stored(), kNoRecord);

  // The shell goes on, and its store is sound: it ends cleanly, and starts again as on a first launch.
  EXPECT_EQ(Tool({"orientations"}).status, 0);
  shell->signal(SIGTERM);
  EXPECT_EQ(shell->wait(), 0) << shell->output();
  // make_unique starts the new shell before the assignment destroys the old ShellProcess, so the
  // wait() above is what ensures that the two do not run side by side.
  shell = std::make_unique<ShellProcess>(std::vector<std::string>{TavrelExecutable()});
  ASSERT_TRUE(shell->waitForLine("app: confirmed that this bundle works")) << shell->output();
  EXPECT_FALSE(shell->linesWith("JsBundleUpdate: Binary version changed, resetting settings").empty())
      << shell->output();
  // The start wrote the record anew with "default" for both names, and the built-in bundle's
  // confirmation, waited for above, is what sets retry to -1.
  EXPECT_EQ(BundleRecord::stored(), BundleRecord::installed("default", "default", -1));
}

TEST_F(Reset, NothingToResetChangesNothing) {
  // Without --yes and without a terminal this still ends with 0, unlike the refusal with 64 above:
  // with no store there is nothing to ask about.
  ToolRun missing = Tool({"reset"});
  EXPECT_EQ(missing.status, 0) << missing.output;
  EXPECT_NE(missing.output.find("the next start is a first launch already. Nothing changed."), std::string::npos)
      << missing.output;
  EXPECT_FALSE(std::filesystem::exists(container_.storePath())) << "reset made a store";
}

}  // namespace
