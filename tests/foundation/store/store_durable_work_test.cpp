// What a start makes durable, in every state the store can be in: each start's store work runs in a
// helper process of its own (a new process meets the store as a start does) and reports the syncs and
// writes that the store's own file system counted. A counted start makes one sync wherever the store
// comes from, an uncounted one writes nothing, and the log stays short however many processes count
// in turn.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>

#include "tests/foundation/user_defaults_child.h"
#include "tests/support/temp_container.h"

namespace {

namespace fs = std::filesystem;

// One frame of the log: its header and a 4 KiB page.
constexpr uintmax_t kFrameBytes = 24 + 4096;
// What the log may hold before the store copies it back, and the commit that takes it there.
constexpr uintmax_t kLogBoundBytes = 32 + (64 + 4) * kFrameBytes;

struct Work {
  long syncs = -1, writes = -1;
};

// The store work of one start, in a process of its own: "reset", "counted" or "uncounted".
Work start(const std::string& kind) {
  HelperRun run = runHelper({"start", "bundleSettings", kind});
  Work work;
  if (run.exitCode == 0 && run.lines.size() == 1)
    std::sscanf(run.lines[0].c_str(), "syncs %ld writes %ld", &work.syncs, &work.writes);
  EXPECT_GE(work.syncs, 0) << run.output();
  return work;
}

uintmax_t logBytes(const std::string& store) {
  std::error_code error;
  uintmax_t size = fs::file_size(store + "-wal", error);
  return error ? 0 : size;
}

// Writes `commits` commits of "retry" straight through SQLite, leaving the log as long as they make
// it, as a store that kept its log for ever did.
void growLog(const std::string& store, int commits) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(store.c_str(), &db), SQLITE_OK);
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA synchronous=OFF; PRAGMA wal_autocheckpoint=0", nullptr, nullptr, nullptr),
            SQLITE_OK);
  for (int i = 0; i < commits; ++i) {
    std::string sql = "UPDATE settings SET value = " + std::to_string(i) + " WHERE key = 'retry'";
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  }
  sqlite3_close(db);
}

class StoreDurableWork : public ::testing::Test {
 protected:
  TempContainer container_;
  const std::string store_ = container_.storePath();
};

TEST_F(StoreDurableWork, ANewStoreIsMadeWithItsFirstWritesInThreeSyncsAndTheNextCountSyncsOnce) {
  Work reset = start("reset");
  // The new file, then its new log with its folder.
  EXPECT_LE(reset.syncs, 3);
  Work counted = start("counted");
  EXPECT_EQ(counted.syncs, 1);
  EXPECT_LE(counted.writes, 2) << "more than one frame of the log";
}

TEST_F(StoreDurableWork, ACountedStartSyncsOnceAndAnUncountedOneWritesNothing) {
  start("reset");
  struct Case {
    const char* kind;
    long syncs, writes;
  };
  // Each start follows a write of another process, as a start follows one of tavrel-device.
  for (const Case& c : {Case{"counted", 1, 2}, Case{"uncounted", 0, 0}, Case{"counted", 1, 2}, Case{"reset", 1, 2},
                        Case{"uncounted", 0, 0}}) {
    SCOPED_TRACE(c.kind);
    Work work = start(c.kind);
    EXPECT_EQ(work.syncs, c.syncs);
    EXPECT_LE(work.writes, c.writes);
  }
}

TEST_F(StoreDurableWork, ACountedStartAfterTheLogWasRemovedSyncsTheNewLogWithItsFolderOnly) {
  start("reset");
  // A clean close of the last connection elsewhere (the sqlite3 tool) folds the log in and removes it.
  {
    StoreFile closing(store_);
    ASSERT_EQ(closing.integrityCheck(), "ok");
  }
  ASSERT_FALSE(fs::exists(store_ + "-wal"));
  Work counted = start("counted");
  EXPECT_EQ(counted.syncs, 2) << "the new log and its folder, its header synced with its frames";
  EXPECT_EQ(start("counted").syncs, 1);
  EXPECT_EQ(start("uncounted").writes, 0);
}

TEST_F(StoreDurableWork, ALongLogIsCutBackAtTheNextCountAndStaysShort) {
  start("reset");
  growLog(store_, 2000);
  ASSERT_GT(logBytes(store_), 2000 * kFrameBytes);
  // The count, then the log copied back (a sync of the log, one of the file) and started again with
  // its header synced.
  EXPECT_LE(start("counted").syncs, 5);
  EXPECT_LE(logBytes(store_), kLogBoundBytes);
  EXPECT_EQ(start("counted").syncs, 1);
  EXPECT_EQ(start("uncounted").writes, 0);
  StoreFile file(store_, /*keepJournal=*/true);
  ASSERT_TRUE(file.isOpen()) << file.error();
  EXPECT_EQ(file.integrityCheck(), "ok");
  ASSERT_TRUE(file.row("retry"));
  EXPECT_EQ(file.row("retry")->text, "2001");
}

TEST_F(StoreDurableWork, TheLogStaysShortOverManyProcessesThatEachCountOnce) {
  start("reset");
  constexpr int kStarts = 150;
  long syncs = 0;
  uintmax_t longest = 0;
  for (int i = 0; i < kStarts; ++i) {
    Work work = start("counted");
    ASSERT_GE(work.syncs, 1);
    syncs += work.syncs;
    longest = std::max(longest, logBytes(store_));
  }
  EXPECT_LE(longest, kLogBoundBytes);
  // One sync each, and four more each time the log is copied back and started again.
  EXPECT_LE(syncs, kStarts + 4 * (kStarts / 60 + 1));
  StoreFile file(store_, /*keepJournal=*/true);
  ASSERT_TRUE(file.row("retry"));
  EXPECT_EQ(file.row("retry")->text, std::to_string(kStarts - 1));
}

}  // namespace
