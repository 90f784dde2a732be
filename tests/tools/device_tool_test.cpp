// tavrel-device against the test application: its answers, its exit codes and its help.
#include "tests/support/printable.h"
#include "tests/uikit/running_app.h"

namespace {

std::string toolPath() { return TAVREL_DEVICE_TOOL; }

struct ToolRun {
  int status;
  std::string output;
};

// Puts the executable's path in front, so a case lists only what follows the program name, and
// waits for the run to end before it returns.
ToolRun tool(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), toolPath());
  ToolRun run{0, {}};
  run.status = RunToEnd(arguments, &run.output);
  return run;
}

// `printed` is compared with the tool's whole output, newline included; `delegateLine` is the
// complete line the test application logs for the call.
struct AnswerCase {
  std::vector<std::string> arguments;
  std::string printed;
  std::string delegateLine;
};
// GoogleTest finds this by argument-dependent lookup and shows the arguments as the parameter;
// without it a failing row would be shown as raw bytes.
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << Printable(c.arguments); }

class DeviceTool : public RunningApp, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(DeviceTool, SendsTheEventAndPrintsTheAnswer) {
  const AnswerCase& c = GetParam();
  auto app = launch();
  ASSERT_TRUE(app);
  ToolRun run = tool(c.arguments);
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output, c.printed);
  // The prefix "TestDelegate: " is 14 characters long, so the search starts at the method name and
  // the cut falls at the space after it: "TestDelegate: openURL url=..." gives "TestDelegate:
  // openURL". Searching by method rather than by the whole line makes a second call with other
  // values fail the comparison too.
  EXPECT_EQ(app->linesWith(c.delegateLine.substr(0, c.delegateLine.find(' ', 14))),
            std::vector<std::string>{c.delegateLine})
      << app->output();
}

// An answer of false is still an answer, so those rows expect exit status 0 as well.
// `browsing-web` reaches the delegate as NSUserActivityTypeBrowsingWeb, while another type arrives
// as typed. The mask 18 is portrait (1 << 1 = 2) plus landscape-left (1 << 4 = 16).
INSTANTIATE_TEST_SUITE_P(
    Table, DeviceTool,
    ::testing::Values(
        AnswerCase{{"open-url", "tavrel://open/item?id=7"},
                   "true\n",
                   "TestDelegate: openURL url=tavrel://open/item?id=7 options=0"},
        AnswerCase{{"open-url", "tavrel://refuse"}, "false\n", "TestDelegate: openURL url=tavrel://refuse options=0"},
        AnswerCase{{"continue-activity", "browsing-web", "https://example.org/page"},
                   "true\nThe scripts receive it as the event \"url\" with https://example.org/page.\n",
                   "TestDelegate: continueUserActivity type=NSUserActivityTypeBrowsingWeb "
                   "webpageURL=https://example.org/page handler=set"},
        AnswerCase{{"continue-activity", "browsing-web"},
                   "true\nNo script receives it: a web-browsing activity reaches the scripts only with its web page "
                   "URL; the shell answers true all the same.\n",
                   "TestDelegate: continueUserActivity type=NSUserActivityTypeBrowsingWeb webpageURL=(null) "
                   "handler=set"},
        AnswerCase{{"continue-activity", "com.example.reading", "https://example.org/book"},
                   "false\nThe application did not take the activity.\n",
                   "TestDelegate: continueUserActivity type=com.example.reading webpageURL=https://example.org/book "
                   "handler=set"},
        AnswerCase{{"orientations"},
                   "portrait,landscape-left (mask 18)\n",
                   "TestDelegate: supportedInterfaceOrientationsForWindow window=own key=own"}));

TEST_F(RunningApp, DeviceToolExitsWith65WhenTheShellRepliesWithAnError) {
  auto app = launch();
  ASSERT_TRUE(app);
  ToolRun run = tool({"open-url", "tavrel://raise"});
  EXPECT_EQ(run.status, 65) << run.output;
  EXPECT_NE(run.output.find("the shell refused the request: the application failed to answer"), std::string::npos)
      << run.output;
}

TEST_F(RunningApp, DeviceToolExitsWith69WhenNoShellRuns) {
  // These runs come before the launch, so each subcommand that talks to a shell meets a container
  // where none has started.
  for (std::vector<std::string> arguments :
       {std::vector<std::string>{"open-url", "tavrel://x"}, std::vector<std::string>{"continue-activity", "t"},
        std::vector<std::string>{"orientations"}}) {
    ToolRun run = tool(arguments);
    EXPECT_EQ(run.status, 69) << arguments[0] << ": " << run.output;
    EXPECT_NE(run.output.find("no shell runs for the container " + container_.container()), std::string::npos)
        << run.output;
  }
  // A shell that ran and ended leaves nobody to answer either.
  auto app = launch();
  ASSERT_TRUE(app);
  app->signal(SIGTERM);
  // The end must be awaited before the tool asks again, since a shell still shutting down might
  // answer. Status 0 also shows that it exited by itself on SIGTERM and was not killed by the
  // signal.
  ASSERT_EQ(app->wait(), 0);
  EXPECT_EQ(tool({"orientations"}).status, 69);
}

// `message` is matched right after "tavrel-device: " and may be just the beginning of the text.
struct UsageCase {
  std::vector<std::string> arguments;
  std::string message;
};
void PrintTo(const UsageCase& c, std::ostream* os) { *os << Printable(c.arguments); }

class DeviceToolUsage : public RunningApp, public ::testing::WithParamInterface<UsageCase> {};

// A shell runs here although the tool should not need it: with none, a request sent by mistake
// would leave no trace in the application's log.
TEST_P(DeviceToolUsage, ExitsWith64AndSendsNothing) {
  auto app = launch();
  ASSERT_TRUE(app);
  ToolRun run = tool(GetParam().arguments);
  EXPECT_EQ(run.status, 64) << run.output;
  EXPECT_NE(run.output.find("tavrel-device: " + GetParam().message), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("--help' for more information"), std::string::npos) << run.output;
  // This question bypasses the tool and shows that the shell still answers. It adds one delegate
  // line to the one from the launch, so a request the tool had passed on to the delegate would
  // raise the count below from 2 to 3.
  EXPECT_EQ(exchange("orientations\n"), "ok\t18\tportrait,landscape-left\n");
  EXPECT_EQ(app->linesWith("TestDelegate:").size(), 2u) << "only the launch and our own question:\n" << app->output();
}

// The rows with too many arguments also fix the order of the checks: "a" is no absolute URL
// either, yet `open-url a b` must complain about the number. The URL with a tab expects only the
// start of the message, which leaves open how the tab is shown.
INSTANTIATE_TEST_SUITE_P(
    Table, DeviceToolUsage,
    ::testing::Values(UsageCase{{}, "no subcommand given"}, UsageCase{{"launch"}, "unknown subcommand: launch"},
                      UsageCase{{"open-url"}, "open-url takes exactly one URL"},
                      UsageCase{{"open-url", "a", "b"}, "open-url takes exactly one URL"},
                      UsageCase{{"open-url", "not a url"}, "not an absolute URL: not a url"},
                      UsageCase{{"open-url", "tavrel://x\ty"}, "not an absolute URL"},
                      UsageCase{{"continue-activity"}, "continue-activity takes a TYPE and at most one URL"},
                      UsageCase{{"continue-activity", "t", "u", "v"}, "continue-activity takes a TYPE"},
                      UsageCase{{"continue-activity", ""}, "the activity TYPE is empty"},
                      UsageCase{{"continue-activity", "browsing-web", "nope"}, "not an absolute URL: nope"},
                      UsageCase{{"orientations", "extra"}, "orientations takes no arguments"}));

TEST_F(RunningApp, DeviceToolHelpForItselfAndEverySubcommand) {
  ToolRun overview = tool({"--help"});
  EXPECT_EQ(overview.status, 0);
  for (const char* part : {"Usage: tavrel-device SUBCOMMAND", "open-url URL", "continue-activity TYPE [URL]",
                           "orientations", "  65  the shell replied with an error", "  69  no shell runs"})
    EXPECT_NE(overview.output.find(part), std::string::npos) << part << " missing in:\n" << overview.output;
  // The help names the socket of this test's own container, so its text depends on the environment
  // the tool runs in.
  EXPECT_NE(overview.output.find(socketPath()), std::string::npos) << overview.output;

  for (const char* name : {"open-url", "continue-activity", "orientations"}) {
    for (const char* flag : {"--help", "-h"}) {
      ToolRun help = tool({name, flag});
      EXPECT_EQ(help.status, 0) << name << " " << flag;
      // `rfind` with position 0 can match only at the very start, so nothing may be printed before
      // the usage line.
      EXPECT_EQ(help.output.rfind(std::string("Usage: tavrel-device ") + name, 0), 0u) << help.output;
      EXPECT_NE(help.output.find("Exit status:"), std::string::npos) << help.output;
    }
  }
  // Help wins over arguments that would be wrong, and asks nothing of a shell (none runs here).
  EXPECT_EQ(tool({"open-url", "not a url", "--help"}).status, 0);
  EXPECT_NE(tool({"continue-activity", "--help"}).output.find("NSUserActivityTypeBrowsingWeb"), std::string::npos);
}

}  // namespace
