// What the two executables answer besides their work: --version, tavrel-device logs where there is no
// journal, the JSON answers' version and error object, and continue-activity's word on what became of
// the activity, with the real shell.
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "tests/support/bundle_record.h"
#include "tests/support/shell_process.h"
#include "tests/tools/devtool_support.h"

namespace {

// A run with its standard output and standard error apart.
struct SplitRun {
  int status = -1;
  std::string out, err;
};

// Runs `argv` to its end in this process's environment plus `env`.
SplitRun RunSplit(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {}) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  gchar** envp = g_get_environ();
  for (const auto& [key, value] : env) envp = g_environ_setenv(envp, key.c_str(), value.c_str(), TRUE);
  SplitRun run;
  gchar* out = nullptr;
  gchar* err = nullptr;
  gint wait = 0;
  GError* error = nullptr;
  bool spawned = g_spawn_sync(nullptr, args.data(), envp, G_SPAWN_STDIN_FROM_DEV_NULL, nullptr, nullptr, &out, &err,
                              &wait, &error);
  g_strfreev(envp);
  if (!spawned) {
    ADD_FAILURE() << "cannot run " << argv[0] << ": " << error->message;
    g_error_free(error);
    return run;
  }
  run.out = out;
  run.err = err;
  g_free(out);
  g_free(err);
  run.status = WIFEXITED(wait) ? WEXITSTATUS(wait) : 128 + WTERMSIG(wait);
  return run;
}

SplitRun Device(std::vector<std::string> arguments, const std::map<std::string, std::string>& env = {}) {
  arguments.insert(arguments.begin(), TAVREL_DEVICE_TOOL);
  return RunSplit(arguments, env);
}

class Answers : public ::testing::Test {
 protected:
  TempContainer container_;
};

TEST_F(Answers, VersionIsTheBinaryVersionTheRecordIsWrittenUnder) {
  SplitRun shell = RunSplit({TavrelExecutable(), "--version"});
  EXPECT_EQ(shell.status, 0) << shell.err;
  EXPECT_EQ(shell.err, "");
  SplitRun tool = Device({"--version"});
  EXPECT_EQ(tool.status, 0) << tool.err;
  EXPECT_EQ(tool.err, "");

  // The version the selection writes into the record, as a start logs it.
  std::string log;
  ASSERT_EQ(RunToEnd({TavrelExecutable()}, &log, {{"TAVREL_EXIT_AFTER_MOUNT", "1"}}), 0) << log;
  const std::string key = "JsBundleUpdate: binaryVersion=";
  size_t at = log.find(key);
  ASSERT_NE(at, std::string::npos) << log;
  std::string version = log.substr(at + key.size(), log.find('\n', at) - at - key.size());
  EXPECT_EQ(shell.out, "Tavrel " + version + "\n");
  EXPECT_EQ(tool.out, "tavrel-device " + version + "\n");
}

// --version answers at once, before the start claims the container: with a shell running it is neither
// handed over nor refused.
TEST_F(Answers, VersionWinsOverAURLAndARunningShell) {
  ShellProcess running({TavrelExecutable()});
  ASSERT_TRUE(running.waitForLine("Tavrel: mounted")) << running.output();
  for (std::vector<std::string> argv : {std::vector<std::string>{TavrelExecutable(), "--version"},
                                        std::vector<std::string>{TavrelExecutable(), "tavrel://x", "--version"}}) {
    SplitRun run = RunSplit(argv);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.rfind("Tavrel ", 0), 0u) << run.out;
  }
  EXPECT_TRUE(running.linesWith("app: open url").empty()) << running.output();
  SplitRun help = RunSplit({TavrelExecutable(), "--help"});
  EXPECT_NE(help.out.find("--version"), std::string::npos) << help.out;
  running.signal(SIGTERM);
  EXPECT_EQ(running.wait(), 0);
}

bool JournalHere() {
  struct stat st {};
  return ::stat("/run/systemd/journal/socket", &st) == 0 && S_ISSOCK(st.st_mode);
}

class Logs : public Answers {
 protected:
  // A folder for PATH that holds only a journalctl that notes its arguments and ends with 3.
  std::string fakeJournalctl() {
    std::string dir = container_.dataHome() + "/bin";
    TempContainer::writeFile(dir + "/journalctl", "#!/bin/sh\necho \"$@\" > '" + argumentsFile() + "'\nexit 3\n");
    ::chmod((dir + "/journalctl").c_str(), 0755);
    return dir;
  }
  std::string argumentsFile() { return container_.dataHome() + "/journalctl-arguments"; }
};

TEST_F(Logs, FollowsTheJournalWithJournalctl) {
  if (!JournalHere()) GTEST_SKIP() << "this system keeps no journal";
  SplitRun run = Device({"logs"}, {{"PATH", fakeJournalctl()}});
  EXPECT_EQ(run.status, 3) << "the journal reader's own status: " << run.err;
  EXPECT_EQ(TempContainer::readFile(argumentsFile()), "-f -t Tavrel\n");
}

// Without the reader of a journal, or without a journal (where journalctl would wait for ever), logs has
// nothing to follow: it ends with 69 and says where the lines went. It must end at all: ctest's
// timeout catches one that waits.
TEST_F(Logs, WithoutAJournalEndsWith69AndSaysWhereTheLinesWent) {
  SplitRun noReader = Device({"logs"}, {{"PATH", container_.dataHome()}});
  EXPECT_EQ(noReader.status, 69) << noReader.err;
  EXPECT_EQ(noReader.out, "");
  EXPECT_NE(noReader.err.find("the shell's lines went"), std::string::npos) << noReader.err;
  EXPECT_NE(noReader.err.find("standard error"), std::string::npos) << noReader.err;

  if (JournalHere()) GTEST_SKIP() << "this system keeps a journal, which logs follows";
  SplitRun run = Device({"logs"}, {{"PATH", fakeJournalctl()}});
  EXPECT_EQ(run.status, 69) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("tavrel-device: no journal to follow here"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("the shell's lines went"), std::string::npos) << run.err;
  EXPECT_FALSE(std::filesystem::exists(argumentsFile())) << "journalctl ran, with nothing to follow";
  EXPECT_EQ(Device({"logs", "now"}).status, 64);
}

// The message of a failure as standard error gives it: its text after "tavrel-device: ", up to the
// pointer to --help.
std::string StderrMessage(const std::string& err) {
  std::string text = err.rfind("tavrel-device: ", 0) == 0 ? err.substr(15) : err;
  size_t help = text.find("\nTry '");
  if (help != std::string::npos) text.erase(help);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::string Quoted(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return "\"" + out + "\"";
}

TEST_F(Answers, AFailureWithJsonPrintsAnErrorObjectOnStandardOutput) {
  struct Case {
    const char* title;
    std::vector<std::string> arguments;
    int status;
    const char* code;
  };
  MakeBundleFolder(container_.documents() + "/bundles/B", "'B';");
  std::string source = container_.dataHome() + "/src";
  MakeBundleFolder(source, "'new';");
  const Case cases[] = {
      {"StatusWithAnArgument", {"status", "--json", "now"}, 64, "usage"},
      {"UnknownOption", {"status", "--json", "--yes"}, 64, "usage"},
      {"UnknownSubcommand", {"launch", "--json"}, 64, "usage"},
      {"AFlagTheSubcommandLacks", {"logs", "--json"}, 64, "usage"},
      {"ResetWithoutTerminal", {"reset", "--json"}, 64, "usage"},
      {"InstallWithoutAFolder", {"install-bundle", "--json", "/nonexistent/folder", "C"}, 66, "no-input"},
      {"InstallOverAnInstalledName", {"install-bundle", "--json", source, "B"}, 73, "exists"},
      {"RemoveWhatIsNotThere", {"remove-bundle", "--json", "Z"}, 66, "no-input"},
      {"OpenURLWithoutShell", {"open-url", "--json", "tavrel://x"}, 64, "usage"},
  };
  BundleRecord::installed("B", "A", -1).store();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    SplitRun run = Device(c.arguments);
    EXPECT_EQ(run.status, c.status) << run.err;
    std::string message = StderrMessage(run.err);
    ASSERT_FALSE(message.empty()) << run.err;
    EXPECT_EQ(run.out,
              "{\n"
              "  \"version\": 1,\n"
              "  \"error\": {\n"
              "    \"code\": \"" +
                  std::string(c.code) + "\",\n    \"status\": " + std::to_string(c.status) +
                  ",\n    \"message\": " + Quoted(message) +
                  "\n"
                  "  }\n"
                  "}\n");

    // Without --json the same failure leaves standard output empty.
    std::vector<std::string> plain;
    for (const std::string& a : c.arguments)
      if (a != "--json") plain.push_back(a);
    SplitRun text = Device(plain);
    EXPECT_NE(text.status, 0);
    EXPECT_EQ(text.out, "");
  }
  // After "--", --json is an operand: no JSON is asked for.
  SplitRun operand = Device({"remove-bundle", "--", "--json"});
  EXPECT_EQ(operand.status, 66) << operand.err;
  EXPECT_EQ(operand.out, "");
}

TEST_F(Answers, EveryJsonAnswerBeginsWithItsLayoutVersion) {
  std::string source = container_.dataHome() + "/src";
  MakeBundleFolder(source, "'new';");
  for (std::vector<std::string> arguments :
       {std::vector<std::string>{"status", "--json"}, std::vector<std::string>{"install-bundle", "--json", source, "N"},
        std::vector<std::string>{"remove-bundle", "--json", "N"},
        std::vector<std::string>{"reset", "--yes", "--json"}}) {
    SCOPED_TRACE(arguments[0]);
    SplitRun run = Device(arguments);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.rfind("{\n  \"version\": 1,\n  \"", 0), 0u) << run.out;
    EXPECT_EQ(JsonMember(run.out, "error"), "") << run.out;
  }
}

// The exit statuses a --help lists under "Exit status:", in order.
std::vector<int> HelpStatuses(const std::string& help) {
  std::vector<int> statuses;
  size_t at = help.find("Exit status:\n");
  if (at == std::string::npos) return statuses;
  std::istringstream lines(help.substr(at));
  for (std::string line; std::getline(lines, line);)
    if (line.size() > 3 && line.compare(0, 2, "  ") == 0 && g_ascii_isdigit(line[2]))
      statuses.push_back(std::stoi(line));
  return statuses;
}

// The statuses of the README's table that follows the line `title`, in order.
std::vector<int> ReadmeStatuses(const std::string& readme, const std::string& title) {
  std::vector<int> statuses;
  size_t at = readme.find(title);
  if (at == std::string::npos) return statuses;
  std::istringstream lines(readme.substr(at));
  std::string line;
  std::getline(lines, line);
  while (std::getline(lines, line) && (line.empty() || line[0] == '|'))
    if (line.size() > 2 && g_ascii_isdigit(line[2])) statuses.push_back(std::stoi(line.substr(2)));
  return statuses;
}

TEST_F(Answers, HelpAndReadmeListTheSameExitStatuses) {
  std::string readme = TempContainer::readFile(std::string(std::getenv("TAVREL_FIXTURES")) + "/../../README.md");
  SplitRun tool = Device({"--help"});
  std::vector<int> toolStatuses = HelpStatuses(tool.out);
  EXPECT_EQ(toolStatuses, (std::vector<int>{0, 1, 64, 65, 66, 69, 73, 74, 75, 77})) << tool.out;
  EXPECT_EQ(ReadmeStatuses(readme, "Exit statuses of `tavrel-device`"), toolStatuses);
  SplitRun shell = RunSplit({TavrelExecutable(), "--help"});
  std::vector<int> shellStatuses = HelpStatuses(shell.out);
  EXPECT_EQ(shellStatuses, (std::vector<int>{0, 64, 65, 69, 70, 71})) << shell.out;
  EXPECT_EQ(ReadmeStatuses(readme, "Exit statuses of `Tavrel`"), shellStatuses);
}

// The shell hands a web-browsing activity with a URL to its scripts and answers true for every other
// activity as well; the tool says which of the two happened.
TEST_F(Answers, ContinueActivitySaysWhatBecameOfTheActivity) {
  struct Case {
    const char* title;
    std::vector<std::string> arguments;
    const char* printed;
    const char* reachesScripts;  // the line the built-in app logs for it, or null
  };
  const Case cases[] = {
      {"WebBrowsing",
       {"browsing-web", "https://example.com/page"},
       "true\nThe scripts receive it as the event \"url\" with https://example.com/page.\n",
       "app: open url https://example.com/page"},
      {"WebBrowsingWithoutURL",
       {"browsing-web"},
       "true\nNo script receives it: a web-browsing activity reaches the scripts only with its web page URL; the "
       "shell answers true all the same.\n",
       nullptr},
      {"AnotherType",
       {"com.example.reading", "https://example.com/other"},
       "true\nNo script receives it: only web-browsing activities (TYPE browsing-web) reach the scripts; the shell "
       "answers true for an activity of type com.example.reading all the same.\n",
       nullptr},
      {"TheTypeSpelledOut",
       {"NSUserActivityTypeBrowsingWeb", "https://example.com/spelled"},
       "true\nThe scripts receive it as the event \"url\" with https://example.com/spelled.\n",
       "app: open url https://example.com/spelled"},
  };
  ShellProcess shell({TavrelExecutable()});
  ASSERT_TRUE(shell.waitForLine("Tavrel: mounted")) << shell.output();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    std::vector<std::string> arguments{"continue-activity"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    SplitRun run = Device(arguments);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, c.printed);
    if (c.reachesScripts) {
      EXPECT_TRUE(shell.waitForLine(c.reachesScripts)) << shell.output();
    }
  }
  // The last activity that reaches the scripts came after the others: had those reached them, their lines
  // would be there by now.
  EXPECT_TRUE(shell.linesWith("example.com/other").empty()) << shell.output();
  EXPECT_EQ(shell.linesWith("app: open url").size(), 2u) << shell.output();
  shell.signal(SIGTERM);
  EXPECT_EQ(shell.wait(), 0);
}

}  // namespace
