// tavrel-device reset and logs: the record back to a first launch and the start history cleared (or
// kept), asked for on a terminal or given with --yes, also under a running shell; and where the
// shell's lines can be followed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/foundation/ns_user_defaults.h"
#include "tests/support/bundle_record.h"
#include "tests/support/shell_process.h"
#include "tests/tools/devtool_support.h"

namespace {

const BundleRecord kFailed = BundleRecord::installed("C", "B", 3);
const BundleRecord kNoRecord{};

// Starts the real shell on the container until its bundle mounts: one start more in the history.
void StartOnce() {
  ShellProcess shell({TavrelExecutable()}, {{"TAVREL_EXIT_AFTER_MOUNT", "1"}});
  ASSERT_EQ(shell.wait(), 0) << shell.output();
}

// The starts that tavrel-device history --json lists, as their JSON text.
std::string HistoryStarts() {
  ToolRun run = Tool({"history", "--json"});
  EXPECT_EQ(run.status, 0) << run.output;
  return JsonMember(run.output, "starts");
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

constexpr const char* kNoStarts = "\"starts\": []";

class Reset : public ::testing::Test {
 protected:
  // The history's files, without their ".0" and ".1".
  std::string history() const { return container_.container() + "/Library/Preferences/startHistory"; }
  TempContainer container_;
};

// reset clears the start history with the record, or on its own when there is no record, so that
// status and history tell only of what came after it; --keep-history keeps it. Either way the next
// start records itself where it is read.
struct HistoryCase {
  const char* title;
  bool record;  // the store holds the record the start left; else there is no store
  std::vector<std::string> arguments;
  bool cleared;
  const char* says;
};
void PrintTo(const HistoryCase& c, std::ostream* os) { *os << c.title; }

class ResetAndTheHistory : public Reset, public ::testing::WithParamInterface<HistoryCase> {};

TEST_P(ResetAndTheHistory, IsClearedUnlessKept) {
  const HistoryCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(StartOnce());
  if (!c.record)
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(container_.storePath() + suffix);
  std::string before = HistoryStarts();
  ASSERT_EQ(Count(before, "\"why\": "), 1u) << before;

  ToolRun run = Tool(c.arguments);
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find(std::string(c.says) + " the start history in " + history() + ".0 (and .1), 1 start"),
            std::string::npos)
      << run.output;
  EXPECT_EQ(HistoryStarts(), c.cleared ? kNoStarts : before);
  ToolRun status = Tool({"status", "--json"});
  EXPECT_EQ(JsonMember(status.output, "state"), "\"state\": \"first-launch\"") << status.output;
  EXPECT_EQ(JsonMember(status.output, "lastStarts") == "\"lastStarts\": []", c.cleared) << status.output;

  ASSERT_NO_FATAL_FAILURE(StartOnce());
  std::string after = HistoryStarts();
  EXPECT_EQ(Count(after, "\"why\": \"fresh-record\""), c.cleared ? 1u : 2u) << after;
  EXPECT_EQ(Count(after, "\"why\": "), c.cleared ? 1u : 2u) << after;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ResetAndTheHistory,
    ::testing::Values(HistoryCase{"WithTheRecord", true, {"reset", "--yes"}, true, "Cleared"},
                      HistoryCase{"KeptOnRequest", true, {"reset", "--yes", "--keep-history"}, false, "Kept"},
                      HistoryCase{"WithoutARecord", false, {"reset", "--yes"}, true, "Cleared"}),
    [](const auto& info) { return std::string(info.param.title); });

// A link in a history file's place goes, and what it leads to stays as it was.
TEST_F(Reset, RemovesALinkInPlaceOfTheHistoryWithoutFollowingIt) {
  kFailed.store();
  const std::string elsewhere = container_.dataHome() + "/elsewhere";
  TempContainer::writeFile(elsewhere, "not the shell's\n");
  std::filesystem::create_symlink(elsewhere, history() + ".0");

  ToolRun run = Tool({"reset", "--yes"});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(history() + ".0"))) << run.output;
  EXPECT_EQ(TempContainer::readFile(elsewhere), "not the shell's\n");
  EXPECT_EQ(HistoryStarts(), kNoStarts);
}

TEST_F(Reset, WithYesDeletesTheFourKeysAndNothingElse) {
  kFailed.store();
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

// A store that the next start sets aside but whose record it carries over holds a record to delete:
// reset deletes it, and the start after it is a first launch, not the record brought back.
TEST_F(Reset, DeletesTheRecordThatADamagedStoreWouldCarryOver) {
  kFailed.store();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(container_.storePath().c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TRIGGER confirm AFTER UPDATE ON settings BEGIN "
                         "UPDATE settings SET value = -1 WHERE key = 'retry'; END;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  ToolRun before = Tool({"status"});
  EXPECT_NE(before.output.find("carries this record over"), std::string::npos) << before.output;

  ToolRun run = Tool({"reset", "--yes"});
  ASSERT_EQ(run.status, 0) << run.output;
  ToolRun status = Tool({"status", "--json"});
  EXPECT_EQ(JsonMember(status.output, "state"), "\"state\": \"first-launch\"") << status.output;
  ShellProcess shell({TavrelExecutable()});
  ASSERT_TRUE(shell.waitForLine("JsBundleUpdate: using=")) << shell.output();
  EXPECT_FALSE(shell.linesWith("JsBundleUpdate: using=null").empty()) << shell.output();
  shell.signal(SIGTERM);
  EXPECT_EQ(shell.wait(), 0) << shell.output();
}

TEST_F(Reset, JsonGivesTheKeysTheRecordBeforeAndTheHistory) {
  ASSERT_NO_FATAL_FAILURE(StartOnce());
  kFailed.store();
  ToolRun run = Tool({"reset", "--yes", "--json"});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output,
            "{\n  \"version\": 1,\n  \"reset\": true,\n  \"store\": \"" + container_.storePath() +
                "\",\n  \"deletedKeys\": [\n    \"binaryVersion\",\n    \"current\",\n    \"old\",\n    \"retry\"\n"
                "  ],\n  \"previous\": {\n    \"binaryVersion\": \"1.0.0\",\n    \"current\": \"C\",\n"
                "    \"old\": \"B\",\n    \"retry\": 3\n  },\n  \"history\": {\n    \"path\": \"" +
                history() + ".0\",\n    \"cleared\": true,\n    \"starts\": 1\n  }\n}\n");
}

TEST_F(Reset, WithoutATerminalAndWithoutYesItRefuses) {
  kFailed.store();
  ToolRun run = Tool({"reset"});
  EXPECT_EQ(run.status, 64) << run.output;
  EXPECT_NE(run.output.find("standard input is not a terminal; give --yes"), std::string::npos) << run.output;
  EXPECT_EQ(BundleRecord::stored(), kFailed);
}

struct AnswerCase {
  const char* answer;
  int status;
  bool reset;
};
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << "answer \"" << c.answer << "\""; }

class ResetOnATerminal : public Reset, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(ResetOnATerminal, AsksFirst) {
  kFailed.store();
  ToolRun run = ToolOnTerminal({"reset"}, GetParam().answer);
  EXPECT_EQ(run.status, GetParam().status) << run.output;
  EXPECT_NE(run.output.find("Reset the bundle record in " + container_.storePath() + "?"), std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("now:   binaryVersion=1.0.0 current=C old=B retry=3"), std::string::npos) << run.output;
  EXPECT_EQ(BundleRecord::stored(), GetParam().reset ? kNoRecord : kFailed);
  EXPECT_EQ(run.output.find("Nothing changed.") != std::string::npos, !GetParam().reset) << run.output;
}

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
  shell = std::make_unique<ShellProcess>(std::vector<std::string>{TavrelExecutable()});
  ASSERT_TRUE(shell->waitForLine("app: confirmed that this bundle works")) << shell->output();
  EXPECT_FALSE(shell->linesWith("JsBundleUpdate: Binary version changed, resetting settings").empty())
      << shell->output();
  EXPECT_EQ(BundleRecord::stored(), BundleRecord::installed("default", "default", -1));
}

// The running shell keeps its history files open: what it records after the reset, such as a reload,
// is read with the history, not lost in a file that is no longer there.
TEST_F(Reset, UnderARunningShellTheHistoryGoesOnWhereItIsRead) {
  ShellProcess shell({TavrelExecutable()});
  ASSERT_TRUE(shell.waitForLine("app: confirmed that this bundle works")) << shell.output();
  ASSERT_EQ(Count(HistoryStarts(), "\"why\": "), 1u);
  ToolRun run = Tool({"reset", "--yes"});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(HistoryStarts(), kNoStarts);

  // The built-in application installs B and reloads; the record the reset left makes that reload a
  // fresh start, which runs the built-in bundle and confirms it again.
  MakeBundleFolder(container_.documents() + "/bundles/B", ProbeScript("B", "silent"));
  ASSERT_EQ(Tool({"open-url", "tavrel://install?bundle=B"}).status, 0);
  auto confirmations = [&] { return shell.linesWith("app: confirmed that this bundle works").size(); };
  for (int i = 0; i < 3000 && confirmations() < 2; ++i) ::usleep(10000);
  ASSERT_EQ(confirmations(), 2u) << shell.output();
  std::string starts = HistoryStarts();
  EXPECT_EQ(Count(starts, "\"why\": "), 1u) << starts;
  EXPECT_EQ(Count(starts, "\"reload\": true"), 1u) << starts;
  EXPECT_EQ(Count(starts, "\"pid\": " + std::to_string(shell.pid())), 1u) << starts;
  shell.signal(SIGTERM);
  EXPECT_EQ(shell.wait(), 0) << shell.output();
}

TEST_F(Reset, NothingToResetChangesNothing) {
  ToolRun missing = Tool({"reset"});
  EXPECT_EQ(missing.status, 0) << missing.output;
  EXPECT_NE(missing.output.find("the next start is a first launch already. Nothing changed."), std::string::npos)
      << missing.output;
  EXPECT_FALSE(std::filesystem::exists(container_.storePath())) << "reset made a store";
}

}  // namespace
