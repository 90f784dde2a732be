// A store that is set aside carries its keys into the fresh store when every row of its table reads
// unambiguously from the table itself, and none of them otherwise; an inspection finds the same keys,
// and the record's start and the tool's look decide on them alike.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bundle_update/record/bundle_record.h"
#include "platform/foundation/ns_exception.h"
#include "platform/foundation/ns_user_defaults.h"
#include "platform/foundation/store/store_recovery.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/temp_container.h"

namespace {

namespace fs = std::filesystem;

// A value as a plain SQLite connection reads it: its type and its text.
using Row = std::pair<std::string, std::string>;
using Rows = std::map<std::string, Row>;

// A record on trial, counted once: a salvage that invents the working mark shows as retry -1.
const Rows kRecord = {{"binaryVersion", {"text", "1.0.0"}},
                      {"current", {"text", "v2"}},
                      {"old", {"text", "v1"}},
                      {"retry", {"integer", "1"}}};
constexpr const char* kRecordRows = "('binaryVersion', '1.0.0'), ('current', 'v2'), ('old', 'v1'), ('retry', 1)";
constexpr const char* kStoreTable = "CREATE TABLE settings(key TEXT PRIMARY KEY NOT NULL, value);";

sqlite3* openPlain(const std::string& path) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK) << path;
  return db;
}

// Runs `sql` on the file at `path` as another program would, in rollback-journal mode unless it says
// otherwise.
void exec(const std::string& path, const std::string& sql) {
  fs::create_directories(fs::path(path).parent_path());
  sqlite3* db = openPlain(path);
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "") << "\n" << sql;
  sqlite3_free(error);
  sqlite3_close(db);
}

// The first column of the first row of `sql`, as text; "(none)" without a row.
std::string firstValue(const std::string& path, const std::string& sql) {
  sqlite3* db = openPlain(path);
  sqlite3_stmt* statement = nullptr;
  std::string value = "(none)";
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  if (statement && sqlite3_step(statement) == SQLITE_ROW)
    value = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return value;
}

// What a fresh process finds in the store's table.
Rows rowsOf(const std::string& path) {
  Rows rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << path << ": " << sqlite3_errmsg(db);
    sqlite3_close(db);
    return rows;
  }
  sqlite3_stmt* statement = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT key, typeof(value), value FROM settings", -1, &statement, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(db);
  while (statement && sqlite3_step(statement) == SQLITE_ROW) {
    auto text = [&](int i) { return std::string(reinterpret_cast<const char*>(sqlite3_column_text(statement, i))); };
    rows[text(0)] = {text(1), text(2)};
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return rows;
}

// The files of the store's folder that hold a store set aside.
size_t keptAside(const std::string& path) {
  size_t n = 0;
  for (const auto& entry : fs::directory_iterator(fs::path(path).parent_path())) {
    std::string name = entry.path().filename().string();
    n += name.find(".damaged-") != std::string::npos && !name.ends_with("-wal") && !name.ends_with("-shm");
  }
  return n;
}

// Runs `sql` on the file while its table has no index, and gives the indexes back afterwards as they
// were: they then no longer hold what the table holds.
void withIndexesDetached(const std::string& path, const std::string& sql) {
  std::vector<std::string> restore;
  sqlite3* db = openPlain(path);
  sqlite3_stmt* statement = nullptr;
  ASSERT_EQ(
      sqlite3_prepare_v2(db,
                         "SELECT 'INSERT INTO sqlite_schema VALUES(''index'', ' || quote(name) || ', ''settings'', "
                         "' || rootpage || ', ' || quote(sql) || ');' FROM sqlite_schema WHERE type = 'index'",
                         -1, &statement, nullptr),
      SQLITE_OK);
  while (sqlite3_step(statement) == SQLITE_ROW)
    restore.push_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
  sqlite3_finalize(statement);
  sqlite3_close(db);
  ASSERT_FALSE(restore.empty());
  std::string table = firstValue(path, "SELECT quote(sql) FROM sqlite_schema WHERE name = 'settings'");
  exec(path,
       "PRAGMA writable_schema=ON;"
       "UPDATE sqlite_schema SET sql = replace(sql, 'PRIMARY KEY ', '') WHERE name = 'settings';"
       "DELETE FROM sqlite_schema WHERE type = 'index';");
  exec(path, sql);
  std::string back = "PRAGMA writable_schema=ON; UPDATE sqlite_schema SET sql = " + table + " WHERE name = 'settings';";
  for (const std::string& insert : restore) back += insert;
  exec(path, back);
}

// Zeroes every page of the file after the first that holds `marker`.
void zeroPagesHolding(const std::string& path, const std::string& marker) {
  constexpr size_t kPage = 4096;
  ASSERT_EQ(firstValue(path, "PRAGMA page_size"), std::to_string(kPage));
  std::string bytes = TempContainer::readFile(path);
  size_t zeroed = 0;
  for (size_t at = kPage; at + kPage <= bytes.size(); at += kPage)
    if (bytes.substr(at, kPage).find(marker) != std::string::npos) {
      bytes.replace(at, kPage, std::string(kPage, '\0'));
      ++zeroed;
    }
  ASSERT_GT(zeroed, 0u) << "no page holds " << marker;
  TempContainer::writeFile(path, bytes);
}

// ---------------------------------------------------------------------------------------------------
// Odd stores: each is set aside; its keys come over, or with its spoil none of them do.

struct OddStore {
  const char* name;
  // Leaves the store at `path`; `spoiled`: the same store with rows that cannot be read unambiguously
  // from its table.
  void (*make)(const std::string& path, bool spoiled);
  bool spoilable;
  Rows extra;  // besides the record, what the unspoiled store carries over
};
void PrintTo(const OddStore& c, std::ostream* out) { *out << c.name; }

const OddStore kOddStores[] = {
    // Triggers are not run by reads, and are not carried: the fresh store takes a working mark.
    {"Trigger",
     [](const std::string& p, bool) {
       exec(p, std::string(kStoreTable) + "INSERT INTO settings VALUES " + kRecordRows +
                   ";CREATE TRIGGER confirm AFTER UPDATE ON settings BEGIN "
                   "UPDATE settings SET value = -1 WHERE key = 'retry'; END;");
     },
     false,
     {}},
    {"CheckConstraint",
     [](const std::string& p, bool) {
       exec(p,
            "CREATE TABLE settings(key TEXT PRIMARY KEY NOT NULL, value, CHECK (key <> 'retry' OR value >= 0));"
            "INSERT INTO settings VALUES " +
                std::string(kRecordRows));
     },
     false,
     {}},
    // A view beside the table is never read; a view in the table's place holds no rows of its own.
    {"View",
     [](const std::string& p, bool spoiled) {
       if (spoiled)
         exec(p, "CREATE TABLE hidden(key TEXT PRIMARY KEY NOT NULL, value); INSERT INTO hidden VALUES " +
                     std::string(kRecordRows) + "; CREATE VIEW settings AS SELECT * FROM hidden;");
       else
         exec(p, std::string(kStoreTable) + "INSERT INTO settings VALUES " + kRecordRows +
                     "; CREATE VIEW confirmed AS SELECT key, -1 AS value FROM settings;");
     },
     true,
     {}},
    // The indexes, the key's and one that holds every key and value, find "retry" with a working mark
    // that the table's own rows no longer hold under it; SQLite would read a whole table of wider rows
    // through the second. Spoiled, the table holds "retry" twice, which the indexes hide.
    {"IndexOutOfStep",
     [](const std::string& p, bool spoiled) {
       exec(p,
            "CREATE TABLE settings(key TEXT PRIMARY KEY NOT NULL, value, note TEXT);"
            "INSERT INTO settings(key, value) VALUES ('binaryVersion', '1.0.0'), ('current', 'v2'), ('old', 'v1'), "
            "('retry', -1), ('spare', 1); CREATE INDEX whole ON settings(key, value);");
       withIndexesDetached(p, std::string("UPDATE settings SET key = CASE key WHEN 'retry' THEN 'spare' ELSE 'retry' "
                                          "END WHERE key IN ('retry', 'spare');") +
                                  (spoiled ? "INSERT INTO settings(key, value) VALUES ('retry', -1);" : ""));
       EXPECT_EQ(firstValue(p, "SELECT value FROM settings WHERE key = 'retry'"), "-1") << "the index is in step";
       EXPECT_EQ(firstValue(p, "SELECT value FROM settings INDEXED BY whole WHERE key = 'retry'"), "-1");
       EXPECT_EQ(firstValue(p, "SELECT value FROM settings NOT INDEXED WHERE key = 'retry'"), "1");
     },
     true,
     {{"spare", {"integer", "-1"}}}},
    {"DuplicatedKey",
     [](const std::string& p, bool spoiled) {
       exec(p, "CREATE TABLE settings(key TEXT NOT NULL, value); INSERT INTO settings VALUES " +
                   std::string(kRecordRows) + (spoiled ? ", ('retry', -1)" : ""));
     },
     true,
     {}},
    // A key the store could never have been asked for: no text key matches it.
    {"KeyThatIsNotText",
     [](const std::string& p, bool spoiled) {
       exec(p,
            std::string("CREATE TABLE settings(key, value); INSERT INTO settings VALUES ") +
                (spoiled ? "('binaryVersion', '1.0.0'), ('current', 'v2'), ('old', 'v1'), (CAST('retry' AS BLOB), -1)"
                         : kRecordRows));
     },
     true,
     {}},
    // A table beside the store's sets it aside; the value under "retry" is one the store never writes.
    {"UnreadableRetry",
     [](const std::string& p, bool spoiled) {
       exec(p, std::string(kStoreTable) +
                   "INSERT INTO settings VALUES ('binaryVersion', '1.0.0'), ('current', 'v2'), ('old', 'v1');"
                   "CREATE TABLE other(x);" +
                   (spoiled ? "INSERT INTO settings VALUES ('retry', x'31');"
                            : "INSERT INTO settings VALUES ('retry', 1);"));
     },
     true,
     {}},
    // Damage elsewhere in the file leaves the table readable; on the table's own page, it does not.
    {"RetryOnADamagedPage",
     [](const std::string& p, bool spoiled) {
       exec(p, std::string(kStoreTable) + "INSERT INTO settings VALUES " + kRecordRows +
                   "; CREATE TABLE other(x); INSERT INTO other VALUES ('elsewhere');");
       zeroPagesHolding(p, spoiled ? "retry" : "elsewhere");
     },
     true,
     {}},
    // The file alone holds a confirmed record; the journal holds the install and the start that came
    // after it, and the table beside the store's.
    {"LastCommitsInTheJournal",
     [](const std::string& p, bool) {
       fs::create_directories(fs::path(p).parent_path());
       sqlite3* db = openPlain(p);
       std::string sql = std::string("PRAGMA journal_mode=WAL;") + kStoreTable +
                         "INSERT INTO settings VALUES ('binaryVersion', '1.0.0'), ('current', 'v1'), "
                         "('old', 'default'), ('retry', -1);"
                         "PRAGMA wal_checkpoint(TRUNCATE);"
                         "UPDATE settings SET value = 'v2' WHERE key = 'current';"
                         "UPDATE settings SET value = 'v1' WHERE key = 'old';"
                         "UPDATE settings SET value = 0 WHERE key = 'retry';"
                         "UPDATE settings SET value = 1 WHERE key = 'retry';"
                         "CREATE TABLE other(x);";
       EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
       sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
       sqlite3_close(db);
       ASSERT_GT(fs::file_size(p + "-wal"), 0u);
     },
     false,
     {}},
    // A column that the schema computes is not read; a value that it computes is not a row's own.
    {"GeneratedValue",
     [](const std::string& p, bool spoiled) {
       if (spoiled)
         exec(p,
              "CREATE TABLE settings(key TEXT PRIMARY KEY NOT NULL, stored, "
              "value AS (CASE key WHEN 'retry' THEN -1 ELSE stored END));"
              "INSERT INTO settings(key, stored) VALUES " +
                  std::string(kRecordRows));
       else
         exec(p,
              "CREATE TABLE settings(key TEXT PRIMARY KEY NOT NULL, value, shown AS (upper(value)));"
              "INSERT INTO settings VALUES " +
                  std::string(kRecordRows));
     },
     true,
     {}},
    // A column added with a default reads that default for every row written before it.
    {"ValueFromADefault",
     [](const std::string& p, bool spoiled) {
       if (spoiled)
         exec(p,
              "CREATE TABLE settings(key TEXT PRIMARY KEY NOT NULL);"
              "INSERT INTO settings VALUES ('binaryVersion'), ('current'), ('old'), ('retry');"
              "ALTER TABLE settings ADD COLUMN value DEFAULT -1;");
       else
         exec(p,
              "CREATE TABLE settings(key TEXT PRIMARY KEY NOT NULL, value, note DEFAULT 'none');"
              "INSERT INTO settings(key, value) VALUES " +
                  std::string(kRecordRows));
     },
     true,
     {}},
};

class Salvage : public ::testing::TestWithParam<OddStore> {};

// The keys an inspection says the next open carries over: read through its object, for every key
// that the unspoiled store holds.
std::optional<Rows> inspected(const OddStore& c) {
  SuiteInspection inspection = NSUserDefaults::inspectSuite("bundleSettings");
  EXPECT_EQ(inspection.state, SuiteInspection::State::damaged) << inspection.reason;
  if (!inspection.defaults) return std::nullopt;
  Rows rows;
  Rows all = kRecord;
  all.insert(c.extra.begin(), c.extra.end());
  for (const auto& [key, row] : all) {
    if (row.first == "integer" && inspection.defaults->stringForKey(key))
      rows[key] = {"integer", std::to_string(inspection.defaults->integerForKey(key))};
    else if (std::optional<std::string> text = inspection.defaults->stringForKey(key))
      rows[key] = {"text", *text};
  }
  return rows;
}

TEST_P(Salvage, KeysComeOverOnlyWhenEveryRowReadsUnambiguouslyFromTheTable) {
  const OddStore& c = GetParam();
  for (bool spoiled : {false, true}) {
    if (spoiled && !c.spoilable) continue;
    SCOPED_TRACE(spoiled ? "spoiled" : "readable");
    TempContainer container;
    std::string path = container.storePath();
    ASSERT_NO_FATAL_FAILURE(c.make(path, spoiled));
    Rows expected;
    if (!spoiled) {
      expected = kRecord;
      expected.insert(c.extra.begin(), c.extra.end());
    }

    std::optional<Rows> looked = inspected(c);
    StderrCapture capture;
    try {
      NSUserDefaults settings("bundleSettings");
      EXPECT_EQ(rowsOf(path), expected);
      // Nothing of the odd schema came with the keys: the fresh store takes the working mark that a
      // constraint refused, and keeps a later value that a trigger would have turned into the mark.
      settings.setInteger(-1, "retry");
      settings.setInteger(3, "retry");
      EXPECT_EQ(settings.integerForKey("retry"), 3);
    } catch (const NSException& e) {
      ADD_FAILURE() << "exception: " << e.reason();
    }
    std::vector<std::string> lines = capture.linesWith("NSUserDefaults: ");
    ASSERT_EQ(lines.size(), 1u) << capture.finish();
    EXPECT_NE(lines[0].find("kept it as " + path + ".damaged-"), std::string::npos) << lines[0];
    EXPECT_EQ(keptAside(path), 1u);
    // The inspection said what the open did.
    if (spoiled)
      EXPECT_EQ(looked, std::nullopt);
    else
      EXPECT_EQ(looked, expected);
  }
}

INSTANTIATE_TEST_SUITE_P(UserDefaults, Salvage, ::testing::ValuesIn(kOddStores),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Salvage, ReadsAsManyRowsAsItsBoundAndCarriesNothingOfALongerTable) {
  for (size_t rows : {store::kMostCarriedKeys, store::kMostCarriedKeys + 1}) {
    SCOPED_TRACE(std::to_string(rows) + " rows");
    TempContainer container;
    std::string path = container.storePath();
    exec(path, std::string(kStoreTable) +
                   "CREATE TABLE other(x);"
                   "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                   std::to_string(rows) + ") INSERT INTO settings SELECT 'key-' || i, i FROM n;");
    StderrCapture capture;
    NSUserDefaults settings("bundleSettings");
    capture.finish();
    size_t carried = rowsOf(path).size();
    EXPECT_EQ(carried, rows <= store::kMostCarriedKeys ? rows : 0u);
    if (carried > 0) {
      EXPECT_EQ(settings.integerForKey("key-" + std::to_string(rows)), static_cast<int64_t>(rows));
    }
  }
}

// ---------------------------------------------------------------------------------------------------
// The record decides on what came over, at the start and in the tool's look alike.

struct SalvagedRecord {
  const char* name;
  const char* rows;  // the settings table's rows, in a file that also holds a trigger
  bundle_record::Reason reason;
  std::optional<std::string> runs;
  int64_t retryAfter;  // what the start leaves in the store
};
void PrintTo(const SalvagedRecord& c, std::ostream* out) { *out << c.name; }

const SalvagedRecord kSalvagedRecords[] = {
    {"OnTrial", kRecordRows, bundle_record::Reason::trial, "v2", 2},
    {"Confirmed", "('binaryVersion', '1.0.0'), ('current', 'v2'), ('old', 'v1'), ('retry', -1)",
     bundle_record::Reason::confirmed, "v2", -1},
    {"Failed", "('binaryVersion', '1.0.0'), ('current', 'v2'), ('old', 'v1'), ('retry', 2)",
     bundle_record::Reason::failed, "v1", 3},
    // Without a counter the current bundle is on trial: what came over never holds a working mark it lacked.
    {"NoCounter", "('binaryVersion', '1.0.0'), ('current', 'v2'), ('old', 'v1')", bundle_record::Reason::trial, "v2",
     1},
};

class RecordSalvage : public ::testing::TestWithParam<SalvagedRecord> {};

TEST_P(RecordSalvage, StartRunsWhatTheToolSaidItWould) {
  const SalvagedRecord& c = GetParam();
  TempContainer container;
  std::string path = container.storePath();
  exec(path, std::string("CREATE TABLE settings(key TEXT NOT NULL, value); INSERT INTO settings VALUES ") + c.rows +
                 "; CREATE TRIGGER keep AFTER INSERT ON settings BEGIN DELETE FROM settings; END;");

  bundle_record::Inspection found = bundle_record::inspect();
  EXPECT_EQ(found.store, bundle_record::Inspection::Store::damaged);
  bundle_record::Choice said = found.next({});
  StderrCapture capture;
  bundle_record::Selection start = bundle_record::beginStart({});
  capture.finish();
  EXPECT_TRUE(start.readStatus.ok()) << start.readStatus.message();
  EXPECT_TRUE(start.writeStatus.ok()) << start.writeStatus.message();
  EXPECT_EQ(start.choice.reason, c.reason);
  EXPECT_EQ(start.choice.name, c.runs);
  EXPECT_EQ(said.reason, start.choice.reason);
  EXPECT_EQ(said.name, start.choice.name);
  EXPECT_EQ(said.retry, start.choice.retry);

  bundle_record::Inspection after = bundle_record::inspect();
  ASSERT_EQ(after.store, bundle_record::Inspection::Store::readable) << after.error;
  EXPECT_EQ(after.record.retry, c.retryAfter);
  EXPECT_EQ(keptAside(path), 1u);
}

INSTANTIATE_TEST_SUITE_P(BundleRecord, RecordSalvage, ::testing::ValuesIn(kSalvagedRecords),
                         [](const auto& info) { return std::string(info.param.name); });

// A tool that removes a bundle's folder leaves the folders that the next start's record names.
TEST(BundleRecordSalvage, BundlesItNamesAreInUseBeforeTheStartSetsTheStoreAside) {
  TempContainer container;
  std::string path = container.storePath();
  exec(path, std::string(kStoreTable) + "INSERT INTO settings VALUES " + kRecordRows + "; CREATE TABLE other(x);");
  for (const char* name : {"v2", "v1", "v0"}) {
    SCOPED_TRACE(name);
    bool ran = false;
    Result<bool> done = bundle_record::whileNotInUse(name, [&] { ran = true; });
    ASSERT_TRUE(done.ok()) << done.status().message();
    bool free = std::string(name) == "v0";
    EXPECT_EQ(*done, free);
    EXPECT_EQ(ran, free);
  }
  EXPECT_EQ(keptAside(path), 0u) << "a look set the store aside";
}

}  // namespace
