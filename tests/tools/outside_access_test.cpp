// Other programs open the store while the shell runs: the sqlite3 tool as a developer runs it (default
// settings, a read, a write, a clean close), tavrel-device status and reset. None of them takes a write
// of the shell with it: the shell's journal is never deleted under it, and what both wrote is in the
// file once the shell has ended.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/shell_process.h"
#include "tests/tools/devtool_support.h"

namespace {

namespace fs = std::filesystem;

using Rows = std::map<std::string, std::string>;

// As the sqlite3 tool does it: open read-write with the defaults, read everything, write a key of its
// own, close cleanly.
void OutsideReadAndWrite(const std::string& store, const std::string& key) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  ASSERT_EQ(sqlite3_exec(db, "SELECT * FROM settings", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  std::string sql = "INSERT OR REPLACE INTO settings(key, value) VALUES('" + key + "', 'written outside')";
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  EXPECT_EQ(sqlite3_close(db), SQLITE_OK);
}

// Every row of the settings table, read as a new reader finds them.
Rows Stored(const std::string& store) {
  Rows rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sqlite3_errmsg(db);
    sqlite3_close(db);
    return rows;
  }
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* select = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT key, value FROM settings", -1, &select, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db);
  while (select && sqlite3_step(select) == SQLITE_ROW)
    rows[reinterpret_cast<const char*>(sqlite3_column_text(select, 0))] =
        reinterpret_cast<const char*>(sqlite3_column_text(select, 1));
  sqlite3_finalize(select);
  sqlite3_close(db);
  return rows;
}

// The store files that the process holds open although they were deleted.
std::vector<std::string> DeletedStoreFiles(pid_t pid) {
  std::vector<std::string> deleted;
  std::error_code error;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    std::string target = fs::read_symlink(fd.path(), error).string();
    if (target.find("bundleSettings.sqlite") != std::string::npos && target.ends_with(" (deleted)"))
      deleted.push_back(target);
  }
  return deleted;
}

class OutsideAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"B", "C"})
      MakeBundleFolder(container_.documents() + "/bundles/" + name, ProbeScript(name, "confirm"));
  }

  // Sends a link that makes the running bundle install `name` and reload into it.
  void install(const std::string& name) {
    std::string out;
    ASSERT_EQ(RunToEnd({TavrelExecutable(), "tavrel://install?bundle=" + name}, &out), 0) << out;
  }

  void expectJournalKept(const ShellProcess& shell, const std::string& after) {
    EXPECT_EQ(DeletedStoreFiles(shell.pid()), std::vector<std::string>{}) << "after " << after;
  }

  TempContainer container_;
};

TEST_F(OutsideAccess, NoWriteOfARunningShellIsLost) {
  const std::string store = container_.storePath();
  ShellProcess shell({TavrelExecutable()});
  ASSERT_TRUE(shell.waitForLine("app: confirmed that this bundle works")) << shell.output();

  OutsideReadAndWrite(store, "outside-1");
  expectJournalKept(shell, "the sqlite3 tool");
  install("B");
  ASSERT_TRUE(shell.waitForLine("probe B: confirmed")) << shell.output();
  expectJournalKept(shell, "the shell's install of B");

  ToolRun status = Tool({"status"});
  ASSERT_EQ(status.status, 0) << status.output;
  expectJournalKept(shell, "status");
  install("C");
  ASSERT_TRUE(shell.waitForLine("probe C: confirmed")) << shell.output();
  OutsideReadAndWrite(store, "outside-2");
  expectJournalKept(shell, "the sqlite3 tool, twice");
  Rows before = Stored(store);
  EXPECT_EQ(before["current"], "C");
  EXPECT_EQ(before["old"], "B");
  EXPECT_EQ(before["retry"], "-1");

  // After a reset under it, C's next install makes a record without a binary version: the start after
  // it resets the record and runs the built-in bundle, which confirms itself again.
  ToolRun reset = Tool({"reset", "--yes"});
  ASSERT_EQ(reset.status, 0) << reset.output;
  expectJournalKept(shell, "reset");
  install("B");
  ASSERT_TRUE(shell.waitForLine("JsBundleUpdate: Binary version changed, resetting settings")) << shell.output();
  auto confirmations = [&] { return shell.linesWith("app: confirmed that this bundle works").size(); };
  for (int i = 0; i < 3000 && confirmations() < 2; ++i) ::usleep(10000);
  ASSERT_EQ(confirmations(), 2u) << shell.output();
  expectJournalKept(shell, "the shell's writes after the reset");

  shell.signal(SIGTERM);
  EXPECT_EQ(shell.wait(), 0) << shell.output();
  EXPECT_EQ(Stored(store), (Rows{{"binaryVersion", "1.0.0"},
                                 {"current", "default"},
                                 {"old", "default"},
                                 {"retry", "-1"},
                                 {"outside-1", "written outside"},
                                 {"outside-2", "written outside"}}));
}

}  // namespace
