// UIApplicationMain end to end: the test application runs as a child process in a temporary
// container, and the tests play the operating system through its command line, its signals and its
// control socket.
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <thread>

#include "tests/support/printable.h"
#include "tests/support/syscall_faults.h"
#include "tests/uikit/running_app.h"

namespace {

namespace fs = std::filesystem;

// Tests use this prefix in two ways. Where a start should launch, its lines are counted or
// compared. Where a start should end early (bad usage, a handed-over URL, a second instance), its
// absence from the whole output shows that the delegate's launch handler did not run. A change to
// the delegate's wording would let those absence checks pass without proving anything, so the text
// must stay the same as what the delegate writes.
constexpr const char* kLaunchLine = "TestDelegate: didFinishLaunchingWithOptions";

// One start of the test application: its arguments and extra environment, then the two complete
// lines it must log. Both are compared in full, so a changed option, frame or background fails the
// case.
struct LaunchCase {
  std::vector<std::string> arguments;
  std::map<std::string, std::string> env;
  std::string launchLine;
  std::string windowLine;
};
// GoogleTest finds this overload by argument-dependent lookup when it prints a parameter, so it
// has to stay in the namespace of LaunchCase. Without it a failing case would be shown as raw
// bytes.
void PrintTo(const LaunchCase& c, std::ostream* os) {
  *os << Printable(c.arguments) << (c.env.empty() ? "" : " with device profile");
}

// RunningApp has no parameter of its own, which lets the TEST_F cases use it directly. Each table
// in this file adds its parameter type in a small derived fixture like this one.
class Launch : public RunningApp, public ::testing::WithParamInterface<LaunchCase> {};

TEST_P(Launch, CallsTheLaunchHandlerOnceWithTheOptionsAndShowsTheWindow) {
  const LaunchCase& c = GetParam();
  auto app = launch(c.arguments, c.env);
  ASSERT_TRUE(app);
  // Comparing against a list of one element checks the text and the count together: a second
  // launch line would make the list two long and fail.
  EXPECT_EQ(app->linesWith(kLaunchLine), std::vector<std::string>{c.launchLine}) << app->output();
  EXPECT_EQ(app->linesWith("UIWindow:"), std::vector<std::string>{c.windowLine}) << app->output();
  // SIGTERM ends the main loop in an orderly way with status 0, so a crash after the window is
  // shown would still fail the case here.
  app->signal(SIGTERM);
  EXPECT_EQ(app->wait(), 0) << app->output();
}

INSTANTIATE_TEST_SUITE_P(
    Table, Launch,
    ::testing::Values(LaunchCase{{},
                                 {},
                                 "TestDelegate: didFinishLaunchingWithOptions launchOptions=none",
                                 "UIWindow: key and visible, frame 0 0 390 844, background systemBackgroundColor"},
                      LaunchCase{{"tavrel://open/item?id=7#top"},
                                 {},
                                 "TestDelegate: didFinishLaunchingWithOptions "
                                 "launchOptions={UIApplicationLaunchOptionsURLKey=tavrel://open/item?id=7#top}",
                                 "UIWindow: key and visible, frame 0 0 390 844, background systemBackgroundColor"},
                      LaunchCase{{"https://example.org/a%20b"},
                                 {{"TAVREL_OS_VERSION", "12.4"}, {"TAVREL_SCREEN_BOUNDS", "1024x768"}},
                                 "TestDelegate: didFinishLaunchingWithOptions "
                                 "launchOptions={UIApplicationLaunchOptionsURLKey=https://example.org/a%20b}",
                                 "UIWindow: key and visible, frame 0 0 1024 768, background white"},
                      LaunchCase{{},
                                 {{"TAVREL_OS_VERSION", "13.0"}},
                                 "TestDelegate: didFinishLaunchingWithOptions launchOptions=none",
                                 "UIWindow: key and visible, frame 0 0 390 844, background systemBackgroundColor"}));

// A command line that must end by itself, with its exit status and a part of what it prints.
struct UsageCase {
  std::vector<std::string> arguments;
  int status;
  std::string expected;  // in the output
};
void PrintTo(const UsageCase& c, std::ostream* os) { *os << Printable(c.arguments); }

class Usage : public RunningApp, public ::testing::WithParamInterface<UsageCase> {};

// Runs to the end instead of being launched and signalled: a start that wrongly went on to serve
// would not return by itself.
TEST_P(Usage, EndsWithoutLaunching) {
  const UsageCase& c = GetParam();
  std::vector<std::string> argv = c.arguments;
  argv.insert(argv.begin(), appPath());
  std::string output;
  EXPECT_EQ(RunToEnd(argv, &output), c.status) << output;
  EXPECT_NE(output.find(c.expected), std::string::npos) << output;
  EXPECT_EQ(output.find(kLaunchLine), std::string::npos) << output;
  // The arguments are judged before the control socket is left in place, so a usage error or a
  // help request leaves no socket file behind.
  EXPECT_FALSE(fs::exists(socketPath()));
}

// Status 64 covers a string that is no URL, a path without a scheme and a second URL. The first
// case also requires that a line starting with "Try " follows the message. In the last case --help
// stands after a URL and still wins, with status 0 and no launch.
INSTANTIATE_TEST_SUITE_P(
    Table, Usage,
    ::testing::Values(UsageCase{{"not a url"}, 64, "uikit_test_app: not an absolute URL: not a url\nTry "},
                      UsageCase{{"relative/path"}, 64, "not an absolute URL: relative/path"},
                      UsageCase{{"tavrel://a", "tavrel://b"}, 64, "expected at most one URL"},
                      UsageCase{{"--help"}, 0, "Usage: uikit_test_app [URL]"},
                      UsageCase{{"tavrel://a", "--help"}, 0, "TAVREL_SCREEN_BOUNDS"}));

TEST_F(RunningApp, HelpNamesTheArgumentTheDeviceProfileTheSocketAndTheExitStatuses) {
  std::string output;
  ASSERT_EQ(RunToEnd({appPath(), "--help"}, &output), 0);
  // Each element is spelled as std::string because one of them is a concatenation, and the braced
  // list needs a single type to be deduced. The spaces around 64, 69 and 71 make them match as
  // entries of a status list and not as digits inside a longer number.
  for (std::string part : {std::string("[URL]"), std::string("TAVREL_OS_VERSION"), std::string("default 17.0"),
                           std::string("TAVREL_SCREEN_BOUNDS"), std::string("default 390x844"),
                           std::string("Control socket: ") + socketPath(), std::string("  64  "), std::string("  69  "),
                           std::string("  71  ")})
    EXPECT_NE(output.find(part), std::string::npos) << part << " missing in:\n" << output;
}

// The class name comes in through the environment. A name that matches no class must end the start
// with 70 and an error that repeats the name.
TEST_F(RunningApp, UnknownDelegateClassEndsWithStatus70) {
  std::string output;
  EXPECT_EQ(RunToEnd({appPath()}, &output, {{"TEST_DELEGATE_CLASS", "NoSuchDelegate"}}), 70) << output;
  EXPECT_NE(output.find("UIApplication: cannot start: no delegate class named NoSuchDelegate"), std::string::npos)
      << output;
}

// One control request with its exact reply. Fields are separated by tabs and a newline ends the
// message, in both directions.
struct RequestCase {
  std::string request;
  std::string reply;
  std::string delegateLine;  // the delegate's log line for it
};
void PrintTo(const RequestCase& c, std::ostream* os) { *os << Printable(c.request); }

class Requests : public RunningApp, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(Requests, ReachTheDelegateOnTheRunningInstanceAndGetItsAnswer) {
  const RequestCase& c = GetParam();
  auto app = launch();
  ASSERT_TRUE(app);
  EXPECT_EQ(exchange(c.request), c.reply);
  // "TestDelegate: " is 14 characters long, so the search from index 14 finds the space after the
  // method name. For "TestDelegate: openURL url=..." that is index 21, which leaves "TestDelegate:
  // openURL" as the filter. All lines of that method are then compared with the one expected line,
  // so a request delivered twice fails.
  EXPECT_EQ(app->linesWith(c.delegateLine.substr(0, c.delegateLine.find(' ', 14))),
            std::vector<std::string>{c.delegateLine})
      << app->output();
}

// "ok" says that the request was answered, and the next field carries the answer, so a URL the
// delegate declines gives "ok false" and not an error. The activity with nothing after its last
// tab has an empty URL field, which the delegate sees as null. The orientations reply gives the
// UIKit mask and then its names: portrait is 2 and landscape-left is 16, together 18.
INSTANTIATE_TEST_SUITE_P(
    Table, Requests,
    ::testing::Values(
        RequestCase{"open-url\ttavrel://open/item?id=7\n", "ok\ttrue\n",
                    "TestDelegate: openURL url=tavrel://open/item?id=7 options=0"},
        RequestCase{"open-url\ttavrel://refuse/this\n", "ok\tfalse\n",
                    "TestDelegate: openURL url=tavrel://refuse/this options=0"},
        RequestCase{"continue-activity\tNSUserActivityTypeBrowsingWeb\thttps://example.org/page\n", "ok\ttrue\n",
                    "TestDelegate: continueUserActivity type=NSUserActivityTypeBrowsingWeb "
                    "webpageURL=https://example.org/page handler=set"},
        RequestCase{"continue-activity\tcom.example.reading\t\n", "ok\tfalse\n",
                    "TestDelegate: continueUserActivity type=com.example.reading webpageURL=(null) handler=set"},
        RequestCase{"orientations\n", "ok\t18\tportrait,landscape-left\n",
                    "TestDelegate: supportedInterfaceOrientationsForWindow window=own key=own"}));

TEST_F(RunningApp, ARequestSentInPiecesIsAnsweredWhole) {
  auto app = launch();
  ASSERT_TRUE(app);
  RawClient client(socketPath());
  ASSERT_TRUE(client.connected());
  // One byte per send, with a pause after each, makes it likely that the instance reads the
  // message in many parts. It has to collect them until the newline; answering after a single read
  // would give an error or cut off the URL.
  for (char c : std::string("open-url\ttavrel://slow\n")) {
    ASSERT_TRUE(client.send(std::string(1, c)));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(client.readToEnd(), "ok\ttrue\n");
  // A single delegate call shows that the parts were joined into one request.
  EXPECT_EQ(app->linesWith("TestDelegate: openURL").size(), 1u) << app->output();
}

// An exception from the delegate has to be caught while the request is handled. Its reason becomes
// part of the error reply, and the second exchange shows that the main loop survived it.
TEST_F(RunningApp, ADelegateThatRaisesGetsAnErrorReplyAndTheInstanceKeepsServing) {
  auto app = launch();
  ASSERT_TRUE(app);
  EXPECT_EQ(exchange("open-url\ttavrel://raise\n"),
            "error\tthe application failed to answer: TestDelegate cannot open this URL\n");
  EXPECT_EQ(exchange("orientations\n"), "ok\t18\tportrait,landscape-left\n");
}

// Bytes that are no valid request, how the client ends its side, and what must come of it in the
// reply and in the log.
struct Malformed {
  std::string name;
  std::string bytes;
  bool closeWrite;    // the client says it has sent all it will
  std::string reply;  // empty: the client is gone before any reply could reach it
  std::string logLine;
};
void PrintTo(const Malformed& c, std::ostream* os) { *os << c.name; }

class MalformedRequests : public RunningApp, public ::testing::WithParamInterface<Malformed> {};

TEST_P(MalformedRequests, GetAnErrorAndOneLogLineAndTheInstanceKeepsServing) {
  const Malformed& c = GetParam();
  auto app = launch();
  ASSERT_TRUE(app);
  {
    RawClient client(socketPath());
    ASSERT_TRUE(client.connected());
    // The result is not checked here, so a case is judged by the reply and the log line even if
    // part of its bytes could not be sent.
    client.send(c.bytes);
    // This closes the sending side alone. The instance sees the end of the input while the client
    // can still read its reply, which the CutShort case depends on.
    if (c.closeWrite) client.shutdownWrite();
    // A client that leaves without reading has no reply to compare. For those cases the log line
    // is the evidence that the instance noticed the bad request.
    if (c.reply.empty()) {
      client.close();
    } else {
      EXPECT_EQ(client.readToEnd(), c.reply);
    }
  }
  // The log line is waited for because nothing orders it against the client's end, above all when
  // the client left without reading. The count that follows must come after this wait.
  ASSERT_TRUE(app->waitForLine(c.logLine)) << app->output();
  // Exactly one line for each bad request: failing to deliver the reply to a client that has gone
  // must not log a second refusal.
  EXPECT_EQ(app->linesWith("control request refused").size(), 1u) << app->output();
  EXPECT_EQ(exchange("orientations\n"), "ok\t18\tportrait,landscape-left\n");
  EXPECT_TRUE(app->linesWith("TestDelegate: openURL").empty()) << app->output();
}

// In NotUTF8, 0xC3 opens a two-byte sequence but 0x28 is no continuation byte, as those run from
// 0x80 to 0xBF. Oversized has no newline, so the instance must refuse by length and not wait for
// an end. OversizedWithNewline is complete but still too long: 20 characters of verb and URL
// start, kControlMessageLimit letters and the newline, so 21 bytes over the limit. CutShort holds
// a valid verb, yet without its newline it must not be carried out.
INSTANTIATE_TEST_SUITE_P(
    Table, MalformedRequests,
    ::testing::Values(Malformed{"UnknownVerb", "reboot\n", false, "error\tunknown request\n",
                                "UIApplication: control request refused: unknown request"},
                      Malformed{"BadURL", "open-url\tnot a url\n", false, "error\tnot an absolute URL\n",
                                "UIApplication: control request refused: not an absolute URL"},
                      Malformed{"MissingField", "open-url\n", false, "error\topen-url takes 1 field(s), got 0\n",
                                "UIApplication: control request refused: open-url takes 1 field(s), got 0"},
                      Malformed{"NotUTF8", "open-url\ttavrel://\xc3\x28\n", false, "error\tnot UTF-8\n",
                                "UIApplication: control request refused: not UTF-8"},
                      Malformed{"Oversized", std::string(70000, 'a'), false, "error\trequest too long\n",
                                "UIApplication: control request refused: request too long"},
                      Malformed{"OversizedWithNewline",
                                "open-url\ttavrel://x/" + std::string(kControlMessageLimit, 'a') + "\n", false,
                                "error\trequest too long\n",
                                "UIApplication: control request refused: request too long"},
                      Malformed{"CutShort", "orientations", true, "error\trequest cut short (no newline)\n",
                                "UIApplication: control request refused: request cut short (no newline)"},
                      Malformed{"CutShortAndGone", "open-url\ttavrel://x", true, "",
                                "UIApplication: control request refused: request cut short (no newline)"},
                      Malformed{"ConnectedAndGone", "", true, "",
                                "UIApplication: control request refused: request cut short (no newline)"}),
    [](const ::testing::TestParamInfo<Malformed>& info) { return info.param.name; });

TEST_F(RunningApp, ASilentClientTimesOutWhileOthersAreServed) {
  auto app = launch();
  ASSERT_TRUE(app);
  RawClient silent(socketPath());
  ASSERT_TRUE(silent.connected());
  // A well-formed beginning without its newline: the instance cannot refuse it yet and has to keep
  // the connection open until the time limit.
  ASSERT_TRUE(silent.send("open-url\ttavrel://never-finished"));
  // While the silent client holds its connection, every other client is answered.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(exchange("orientations\n"), "ok\t18\tportrait,landscape-left\n");
  // This has to come before the blocking read below. It shows that the three exchanges were served
  // during the wait and not after the silent client had been dismissed.
  EXPECT_FALSE(silent.readable()) << "the silent client was answered before its time ran out";
  // Blocks until the instance gives up on the request, sends the error and closes the connection.
  EXPECT_EQ(silent.readToEnd(), "error\ttimed out waiting for the request\n");
  EXPECT_EQ(app->linesWith("UIApplication: control request refused: timed out waiting for the request").size(), 1u)
      << app->output();
  EXPECT_TRUE(app->linesWith("TestDelegate: openURL").empty()) << app->output();
}

TEST_F(RunningApp, RequestsMadeDuringTheLaunchAreAnsweredAfterIt) {
  // The process is built directly and not through launch(), so that the test can act as soon as
  // the launch handler has begun. The variable keeps that handler busy for 300 ms.
  auto app = std::make_unique<ShellProcess>(std::vector<std::string>{appPath()},
                                            std::map<std::string, std::string>{{"TEST_LAUNCH_SLEEP_MS", "300"}});
  ASSERT_TRUE(app->waitForLine(kLaunchLine)) << app->output();
  // Sent while the handler still sleeps. The socket must already accept the connection, but the
  // answer may come only once the launch is over.
  EXPECT_EQ(exchange("open-url\ttavrel://early\n"), "ok\ttrue\n");
  std::vector<std::string> order;
  // Keeps the delegate's lines in the order they were written and cuts each after its first word
  // past "TestDelegate: ". The expected order puts openURL last, after the launch handler's own
  // second line, so a request handled in the middle of the launch would fail.
  for (const std::string& line : app->lines())
    if (line.find("TestDelegate:") != std::string::npos) order.push_back(line.substr(0, line.find(' ', 14)));
  EXPECT_EQ(order, (std::vector<std::string>{"TestDelegate: didFinishLaunchingWithOptions", "TestDelegate: launch",
                                             "TestDelegate: openURL"}))
      << app->output();
}

// With a URL and a running instance, the second process acts as a client: it passes the URL on,
// reports the delegate's answer and ends with 0. The first instance must get the URL exactly once
// and must not launch again.
TEST_F(RunningApp, ASecondStartWithAURLHandsItOverAndEnds) {
  auto first = launch();
  ASSERT_TRUE(first);
  std::string output;
  EXPECT_EQ(RunToEnd({appPath(), "tavrel://handed/over"}, &output), 0) << output;
  EXPECT_EQ(output.find(kLaunchLine), std::string::npos) << "the second start launched:\n" << output;
  EXPECT_NE(output.find("UIApplication: handed the URL to the running instance, which answered true"),
            std::string::npos)
      << output;
  EXPECT_EQ(first->linesWith("TestDelegate: openURL"),
            std::vector<std::string>{"TestDelegate: openURL url=tavrel://handed/over options=0"})
      << first->output();
  EXPECT_EQ(first->linesWith(kLaunchLine).size(), 1u);
  EXPECT_TRUE(first->running());
}

// Without a URL there is nothing to hand over, so the second start ends with 69 and names the
// container. The last exchange checks that the attempt did not take the socket away from the first
// instance.
TEST_F(RunningApp, ASecondStartWithoutAURLSaysAnInstanceRunsAndEndsWith69) {
  auto first = launch();
  ASSERT_TRUE(first);
  std::string output;
  EXPECT_EQ(RunToEnd({appPath()}, &output), 69) << output;
  EXPECT_NE(output.find("an instance of the container " + container_.container() + " already runs"), std::string::npos)
      << output;
  EXPECT_EQ(output.find(kLaunchLine), std::string::npos) << output;
  EXPECT_TRUE(first->running());
  EXPECT_EQ(exchange("orientations\n"), "ok\t18\tportrait,landscape-left\n");
}

// The hand-over itself works here, but the instance replies with an error because its delegate
// raises. That gives 65, apart from 69 for a start that has no URL to pass on.
TEST_F(RunningApp, ASecondStartWhoseURLTheInstanceCannotTakeEndsWith65) {
  auto first = launch();
  ASSERT_TRUE(first);
  std::string output;
  EXPECT_EQ(RunToEnd({appPath(), "tavrel://raise"}, &output), 65) << output;
  EXPECT_NE(output.find("the running instance refused the URL: the application failed to answer"), std::string::npos)
      << output;
}

TEST_F(RunningApp, EveryContainerHasItsOwnInstance) {
  auto first = launch();
  ASSERT_TRUE(first);
  // Declared after the first launch on purpose: the first process already has its copy of the
  // environment, so the change reaches just the second one.
  TempContainer other;  // points XDG_DATA_HOME and XDG_RUNTIME_DIR elsewhere while it lives
  std::string otherSocket = ControlSocketPath(other.container());
  // Given a URL so that a mix-up would show: if the containers shared an instance, this start
  // would hand the URL to the first process and end, and never reach the serving line.
  auto second = std::make_unique<ShellProcess>(std::vector<std::string>{appPath(), "tavrel://second"});
  ASSERT_TRUE(second->waitForLine(kServingLine)) << second->output();
  EXPECT_EQ(second->linesWith(kLaunchLine).size(), 1u);
  EXPECT_EQ(RawClient(otherSocket).exchange("orientations\n"), "ok\t18\tportrait,landscape-left\n");
  EXPECT_TRUE(first->linesWith("TestDelegate: openURL").empty());
}

class Signals : public RunningApp, public ::testing::WithParamInterface<int> {};

// Both signals must lead to the orderly end: status 0, one line that names the signal, and no
// socket file left.
TEST_P(Signals, EndTheLoopWithStatus0AndRemoveTheSocket) {
  auto app = launch();
  ASSERT_TRUE(app);
  ASSERT_TRUE(fs::exists(socketPath()));
  app->signal(GetParam());
  EXPECT_EQ(app->wait(), 0) << app->output();
  std::string name = GetParam() == SIGINT ? "SIGINT" : "SIGTERM";
  EXPECT_EQ(app->linesWith("UIApplication: ended by"), std::vector<std::string>{"UIApplication: ended by " + name});
  // Contrast with SIGKILL further down, where the file stays behind because the process gets no
  // chance to remove it.
  EXPECT_FALSE(fs::exists(socketPath()));
  // The container is free again: a new start launches.
  auto next = launch();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->linesWith(kLaunchLine).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Table, Signals, ::testing::Values(SIGTERM, SIGINT),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param == SIGINT ? "SIGINT" : "SIGTERM";
                         });

TEST_F(RunningApp, AStaleSocketFileIsReplaced) {
  // The folder must exist before the bind below can create a file in it.
  ASSERT_TRUE(ControlSocketPrepareDirectory(ControlSocketDirectory(), true).ok());
  {
    // A socket file whose listener is gone, as a killed instance leaves it.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // Zeroed first, so that copying at most one byte less than the size of sun_path leaves the
    // path terminated.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath().c_str(), sizeof address.sun_path - 1);
    // Binding creates the file, and closing the descriptor does not remove it. There is no listen,
    // so a later connection to this path finds nobody.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }
  ASSERT_TRUE(fs::exists(socketPath()));
  // A start with a URL is the one that hands over to a running instance. The file alone must not
  // pass for one: this start has to replace it and launch.
  auto app = launch({"tavrel://after-stale"});
  ASSERT_TRUE(app);
  EXPECT_EQ(app->linesWith(kLaunchLine).size(), 1u);
  EXPECT_EQ(exchange("orientations\n"), "ok\t18\tportrait,landscape-left\n");
}

TEST_F(RunningApp, AKilledInstanceLeavesNothingThatStopsTheNextStart) {
  auto app = launch();
  ASSERT_TRUE(app);
  app->signal(SIGKILL);
  // The wait reports a death by signal as 128 plus its number, so 137 for SIGKILL.
  EXPECT_EQ(app->wait(), 128 + SIGKILL);
  ASSERT_TRUE(fs::exists(socketPath())) << "a killed instance cannot remove its socket";
  // The next start must get past whatever the killed process left in the container and the socket
  // folder, and then serve on the same path.
  auto next = launch({"tavrel://after-kill"});
  ASSERT_TRUE(next);
  EXPECT_EQ(exchange("open-url\ttavrel://x\n"), "ok\ttrue\n");
}

// The test application and the real shell both start through UIApplicationMain, so both guard their
// socket and container the same way: the tables below run each case against both.
struct Executable {
  std::string name;
  std::string (*path)();
  std::vector<std::string> arguments;
  std::string launchLine;   // what its launch would write first
  std::string readyLine;    // once it is launched and serves its socket
  std::string openURLLine;  // followed by the URL, once an open-url request reached it
  bool usesStore;           // makes the bundle record's store at its launch
};
void PrintTo(const Executable& e, std::ostream* os) { *os << e.name; }

// The test application is started with a URL and the shell without one. Their log lines differ, so
// each entry brings its own text. A new entry is picked up by both the Executables and the
// UnsafeFolders tables.
const Executable kExecutables[] = {
    {.name = "TestApp",
     .path = [] { return std::string(TAVREL_UIKIT_TEST_APP); },
     .arguments = {"tavrel://x"},
     .launchLine = kLaunchLine,
     .readyLine = kServingLine,
     .openURLLine = "TestDelegate: openURL url=",
     .usesStore = false},
    {.name = "Tavrel",
     .path = [] { return TavrelExecutable(); },
     .arguments = {},
     .launchLine = "JsBundleUpdate:",
     .readyLine = "app: mounted with",
     .openURLLine = "app: open url ",
     .usesStore = true},
};

class Executables : public RunningApp, public ::testing::WithParamInterface<Executable> {
 protected:
  // Starts the executable and waits until it is launched and serves its socket.
  std::unique_ptr<ShellProcess> start() {
    std::vector<std::string> argv = GetParam().arguments;
    argv.insert(argv.begin(), GetParam().path());
    auto process = std::make_unique<ShellProcess>(argv);
    // Returns null after recording a failure, so a caller must assert on the result before using
    // it.
    if (!process->waitForLine(GetParam().readyLine)) {
      ADD_FAILURE() << "it did not get ready:\n" << process->output();
      return nullptr;
    }
    return process;
  }

  // A URL this user sends reaches the running instance: its main loop works, and so do the scripts of one
  // that runs scripts.
  void expectServed(ShellProcess& process, const std::string& url) {
    // The reply shows that the main loop answered, and the log line shows that the URL arrived.
    // The line is waited for because it need not be written before the reply is read.
    EXPECT_EQ(exchange("open-url\t" + url + "\n"), "ok\ttrue\n");
    EXPECT_TRUE(process.waitForLine(GetParam().openURLLine + url)) << process.output();
  }

  // Ends the process through the same orderly path as the signal tests, so that a test which
  // disturbed the instance also fails if it can no longer stop with status 0.
  static void stop(ShellProcess& process) {
    process.signal(SIGTERM);
    EXPECT_EQ(process.wait(), 0) << process.output();
  }
};

// A socket that cannot be bound (the system refuses it) ends the start with 71 before its launch, and
// nothing claims to serve it.
TEST_P(Executables, EndWith71BeforeTheLaunchWhenTheSocketCannotBeBound) {
  std::vector<std::string> argv = GetParam().arguments;
  argv.insert(argv.begin(), GetParam().path());
  std::string output;
  // The fault is passed in the child's environment, so the bind fails in the started program and
  // not in the test itself.
  EXPECT_EQ(RunToEnd(argv, &output, WithSyscallFaults({{"TAVREL_FAULT_BIND", "1"}})), 71) << output;
  // The match stops at the colon before the system's reason, which leaves the test independent of
  // the error text.
  EXPECT_NE(output.find("UIApplication: cannot start: cannot bind the control socket " + socketPath() + ": "),
            std::string::npos)
      << output;
  EXPECT_EQ(output.find(GetParam().launchLine), std::string::npos) << "the launch ran:\n" << output;
  EXPECT_EQ(output.find(kServingLine), std::string::npos) << output;
  EXPECT_FALSE(fs::exists(socketPath()));
}

// The container and the socket, and the store of one that keeps it, are 0700 folders and 0600 files of
// their user whatever the umask.
TEST_P(Executables, KeepTheContainerAndTheSocketTheirUsersWhateverTheUmask) {
  // The child inherits this mask. At 0 it removes no bits, so a file made with a wider mode and
  // left to the umask would show it. The old mask is put back right after the start and before the
  // assertion, so a failed start cannot leave it changed for later tests.
  mode_t previous = ::umask(0);
  auto process = start();
  ::umask(previous);
  ASSERT_TRUE(process);
  struct Expected {
    std::string path;
    mode_t type;
    mode_t mode;
  };
  // These four exist for both programs. The store and its two folders are added below for the one
  // that makes a store at its launch.
  std::vector<Expected> expected = {
      {container_.container(), S_IFDIR, 0700},
      {ControlSocketDirectory(), S_IFDIR, 0700},
      {socketPath(), S_IFSOCK, 0600},
      {ControlSocketLockPath(container_.container()), S_IFREG, 0600},
  };
  std::string store = container_.storePath();
  if (GetParam().usesStore) {
    expected.push_back({container_.container() + "/Library", S_IFDIR, 0700});
    expected.push_back({container_.container() + "/Library/Preferences", S_IFDIR, 0700});
    expected.push_back({store, S_IFREG, 0600});
  }
  // The documents folder is made once a downloaded bundle is looked for; the journal files by SQLite.
  if (fs::exists(container_.documents())) expected.push_back({container_.documents(), S_IFDIR, 0700});
  for (const char* journal : {"-wal", "-shm"})
    if (fs::exists(store + journal)) expected.push_back({store + journal, S_IFREG, 0600});
  for (const Expected& e : expected) {
    struct stat st {};
    // lstat does not follow links, so a symbolic link in place of a folder or file fails the type
    // check instead of being judged by its target.
    ASSERT_EQ(::lstat(e.path.c_str(), &st), 0) << e.path;
    EXPECT_EQ(st.st_mode & S_IFMT, e.type) << e.path;
    // The mask 07777 includes the setuid, setgid and sticky bits, so an extra special bit fails as
    // well as a wider permission.
    EXPECT_EQ(st.st_mode & 07777, e.mode) << e.path;
    EXPECT_EQ(st.st_uid, ::geteuid()) << e.path;
  }
  stop(*process);
}

// Another user is kept out by the socket's folder: the connection never reaches the instance.
TEST_P(Executables, AnotherUserCannotReachTheSocketThroughItsFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can act as another user";
  auto process = start();
  ASSERT_TRUE(process);
  // The way down to the socket folder is open to everyone; the folder itself is not.
  ASSERT_EQ(::chmod(container_.runtimeDir().c_str(), 0711), 0) << container_.runtimeDir();
  // Worked out before switching users, so that the other user needs nothing but the finished path.
  std::string path = socketPath();
  std::string result = AsNobody([&] {
    RawClient client(path);
    return client.connected() ? "connected: " + client.exchange("open-url\ttavrel://intruder\n")
                              : std::string("refused: ") + std::strerror(client.error());
  });
  // The folder above was opened for passing through with 0711, so this EACCES comes from the
  // socket's own folder.
  EXPECT_EQ(result, std::string("refused: ") + std::strerror(EACCES));
  EXPECT_TRUE(process->linesWith("control request refused").empty()) << "the request reached the instance:\n"
                                                                     << process->output();
  EXPECT_TRUE(process->linesWith("tavrel://intruder").empty()) << process->output();
  expectServed(*process, "tavrel://owner-still-served");
  stop(*process);
}

// Past an opened folder, the instance refuses a peer of another user itself.
TEST_P(Executables, AnotherUserPastTheFolderIsRefusedByTheInstanceItself) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can act as another user";
  auto process = start();
  ASSERT_TRUE(process);
  // The loop below opens these two levels. If the socket folder lay deeper, a closed folder in
  // between could still stop the other user, and the check of the peer would not be reached.
  ASSERT_EQ(fs::path(ControlSocketDirectory()).parent_path(), fs::path(container_.runtimeDir()));
  // As if the folder had been opened by mistake: only the instance's own check of its peer is left.
  for (const std::string& folder : {container_.runtimeDir(), ControlSocketDirectory()})
    ASSERT_EQ(::chmod(folder.c_str(), 0711), 0) << folder;
  // On Linux, connecting needs write permission on the socket file, so 0600 would still keep the
  // other user out even with both folders open.
  ASSERT_EQ(::chmod(socketPath().c_str(), 0666), 0);
  std::string path = socketPath();
  for (std::string request : {"open-url\ttavrel://intruder\n", "orientations\n"})
    EXPECT_EQ(AsNobody([&] { return RawClient(path).exchange(request); }), "error\tpeer uid 65534 is not this user\n")
        << request;
  // Two requests, two refusals: each connection is checked and logged by itself.
  EXPECT_EQ(process->linesWith("UIApplication: control request refused: peer uid 65534 is not this user").size(), 2u)
      << process->output();
  expectServed(*process, "tavrel://owner-still-served");
  EXPECT_TRUE(process->linesWith("tavrel://intruder").empty()) << "the other user's URL reached it:\n"
                                                               << process->output();
  // The orientations request changes nothing, but it must not be passed on to the delegate for
  // another user either.
  EXPECT_TRUE(process->linesWith("supportedInterfaceOrientationsForWindow").empty()) << process->output();
  stop(*process);
}

INSTANTIATE_TEST_SUITE_P(Table, Executables, ::testing::ValuesIn(kExecutables),
                         [](const ::testing::TestParamInfo<Executable>& info) { return info.param.name; });

// A way to prepare the socket folder so that it must not be used. Its plant function gets the
// folder's path, which must not exist yet, and an empty scratch folder that a link can point to.
struct UnsafeFolder {
  std::string name;
  void (*plant)(const std::string& folder, const std::string& scratch);
  std::string reason;  // after the folder's path
};
void PrintTo(const UnsafeFolder& c, std::ostream* os) { *os << c.name; }

const UnsafeFolder kUnsafeFolders[] = {
    {"Symlink",
     [](const std::string& folder, const std::string& scratch) { fs::create_directory_symlink(scratch, folder); },
     " is a symbolic link; refusing to use it for the control socket"},
    {"OpenMode",
     [](const std::string& folder, const std::string&) {
       ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
       // mkdir applies the umask to its mode: with 022, asking for 0777 would give 0755. A
       // separate chmod sets exactly the 0777 that the message has to report.
       ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
     },
     " has mode 0777, so others may enter it"},
    {"OtherOwner",
     [](const std::string& folder, const std::string&) {
       ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
       // The mode stays 0700, so the owner is all that is wrong. The expected message names this
       // user as 0, which holds because the case is skipped unless it runs as root.
       ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
     },
     " belongs to user 65534, not to this user (0); refusing to use it for the control socket"},
};

// The parameter is a pair, so each unsafe folder is tried with each executable: two programs and
// three folders give six tests.
class UnsafeFolders : public RunningApp, public ::testing::WithParamInterface<std::tuple<Executable, UnsafeFolder>> {};

TEST_P(UnsafeFolders, AreRefusedWithAClearErrorBeforeTheLaunch) {
  const auto& [executable, c] = GetParam();
  if (c.name == "OtherOwner" && ::geteuid() != 0) GTEST_SKIP() << "only root can give a folder to another user";
  std::string folder = ControlSocketDirectory();
  std::string scratch = container_.dataHome() + "/planted";
  ASSERT_EQ(::mkdir(scratch.c_str(), 0700), 0);
  c.plant(folder, scratch);
  // A failed ASSERT inside a plant function returns from that function alone. Without this check
  // the test would go on with a folder that was not prepared.
  if (HasFatalFailure()) return;
  std::vector<std::string> argv = executable.arguments;
  argv.insert(argv.begin(), executable.path());
  std::string output;
  // The same status as for a failed bind: the socket cannot be set up, so the start ends before
  // its launch.
  EXPECT_EQ(RunToEnd(argv, &output), 71) << output;
  EXPECT_NE(output.find("UIApplication: cannot start: " + folder + c.reason), std::string::npos) << output;
  EXPECT_EQ(output.find(executable.launchLine), std::string::npos) << "the launch ran:\n" << output;
  // Matters most for the symbolic link, which leads here: a program that followed it before
  // checking would leave a socket or a lock file in this folder. In the other two cases nothing
  // points here.
  EXPECT_TRUE(fs::is_empty(scratch)) << "something was made where the planted path leads";
}

INSTANTIATE_TEST_SUITE_P(Table, UnsafeFolders,
                         ::testing::Combine(::testing::ValuesIn(kExecutables), ::testing::ValuesIn(kUnsafeFolders)),
                         [](const ::testing::TestParamInfo<std::tuple<Executable, UnsafeFolder>>& info) {
                           // Joins both names, as in TestApp_Symlink, so that a failure tells
                           // which program and which folder it was. Test names must be unique
                           // within the suite.
                           return std::get<0>(info.param).name + "_" + std::get<1>(info.param).name;
                         });

}  // namespace
