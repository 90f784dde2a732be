#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "platform/foundation/ns_exception.h"
#include "platform/foundation/ns_user_defaults.h"
#include "tests/foundation/user_defaults_child.h"
#include "tests/support/temp_container.h"

namespace {

namespace fs = std::filesystem;

std::string preferences(const TempContainer& container) { return container.container() + "/Library/Preferences"; }

// The names in `dir` that start with `prefix`.
std::vector<std::string> namesStartingWith(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(dir, ignored)) {
    std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) == 0) names.push_back(name);
  }
  return names;
}

std::vector<std::string> linesWith(const std::string& text, const std::string& part) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.find(part) != std::string::npos) lines.push_back(line);
  return lines;
}

// Writes a database with SQLite directly, as another program (or an older store) left it.
void makeDatabase(const std::string& path, const std::string& sql) {
  fs::create_directories(fs::path(path).parent_path());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
}

std::string randomBytes(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::string reasonFor(const std::vector<std::string>& lines, const std::string& key) {
  for (const auto& line : lines)
    if (line.rfind("exception: ", 0) == 0 && line.find("'" + key + "'") != std::string::npos) return line.substr(11);
  return "";
}

// ---------------------------------------------------------------------------------------------------
// Values

TEST(UserDefaults, ValuesReadBackByTypeAndAcrossTypes) {
  TempContainer container;
  struct Case {
    const char* key;
    std::optional<std::string> text;  // setObject when set, otherwise setInteger(integer)
    int64_t integer;
    std::string asString;
    int64_t asInteger;
    const char* storedType;
  } cases[] = {
      {"word", "hello", 0, "hello", 0, "text"},
      {"empty", "", 0, "", 0, "text"},
      {"digits", "42", 0, "42", 42, "text"},
      {"leading number", "-17 apples", 0, "-17 apples", -17, "text"},
      {"trailing number", "apples 3", 0, "apples 3", 0, "text"},
      {"nul inside", std::string("a\0b", 3), 0, std::string("a\0b", 3), 0, "text"},
      {"utf-8", "caf\xc3\xa9", 0, "caf\xc3\xa9", 0, "text"},
      {"many pages", std::string(100000, 'x'), 0, std::string(100000, 'x'), 0, "text"},
      {"zero", std::nullopt, 0, "0", 0, "integer"},
      {"negative", std::nullopt, -1, "-1", -1, "integer"},
      {"largest", std::nullopt, INT64_MAX, "9223372036854775807", INT64_MAX, "integer"},
      {"smallest", std::nullopt, INT64_MIN, "-9223372036854775808", INT64_MIN, "integer"},
      {"", "empty key", 0, "empty key", 0, "text"},
      {"key'); DROP TABLE settings; --", "quoted", 0, "quoted", 0, "text"},
  };
  {
    NSUserDefaults settings("bundleSettings");
    EXPECT_EQ(settings.storePath(), container.storePath());
    for (const auto& c : cases) {
      if (c.text)
        settings.setObject(c.text, c.key);
      else
        settings.setInteger(c.integer, c.key);
    }
    EXPECT_TRUE(settings.synchronize());
    for (const auto& c : cases) {
      EXPECT_EQ(settings.stringForKey(c.key), c.asString) << c.key;
      EXPECT_EQ(settings.integerForKey(c.key), c.asInteger) << c.key;
    }
    EXPECT_EQ(settings.stringForKey("missing"), std::nullopt);
    EXPECT_EQ(settings.integerForKey("missing"), 0);
  }
  // The file as a fresh process finds it: each value under its own type.
  StoreFile file(container.storePath());
  ASSERT_TRUE(file.isOpen()) << file.error();
  auto rows = file.rows();
  EXPECT_EQ(rows.size(), std::size(cases));
  for (const auto& c : cases) EXPECT_EQ(rows[c.key], (StoreFile::Row{c.storedType, c.asString})) << c.key;
}

TEST(UserDefaults, LaterWriteReplacesValueAndTypeAndNoValueRemovesTheKey) {
  TempContainer container;
  NSUserDefaults settings("bundleSettings");
  StoreFile file(container.storePath());

  settings.setObject("7", "key");
  EXPECT_EQ(settings.integerForKey("key"), 7);
  settings.setInteger(8, "key");
  EXPECT_EQ(settings.stringForKey("key"), "8");
  EXPECT_EQ(file.row("key"), (StoreFile::Row{"integer", "8"}));

  settings.setObject(std::nullopt, "key");
  EXPECT_EQ(settings.stringForKey("key"), std::nullopt);
  EXPECT_EQ(settings.integerForKey("key"), 0);
  EXPECT_EQ(file.row("key"), std::nullopt);

  settings.setInteger(5, "key");
  settings.removeObjectForKey("key");
  settings.removeObjectForKey("never set");
  EXPECT_EQ(settings.stringForKey("key"), std::nullopt);
  EXPECT_EQ(file.rows().size(), 0u);
}

TEST(UserDefaults, ObjectsOfOneSuiteSeeEachOthersWritesAtOnce) {
  TempContainer container;
  NSUserDefaults first("bundleSettings");
  NSUserDefaults second("bundleSettings");
  EXPECT_EQ(first.storePath(), second.storePath());

  first.setObject("B", "current");
  EXPECT_EQ(second.stringForKey("current"), "B");
  second.setInteger(2, "retry");
  EXPECT_EQ(first.integerForKey("retry"), 2);
  second.setObject(std::nullopt, "current");
  EXPECT_EQ(first.stringForKey("current"), std::nullopt);
  {
    NSUserDefaults third("bundleSettings");
    EXPECT_EQ(third.integerForKey("retry"), 2);
    third.setInteger(3, "retry");
  }
  EXPECT_EQ(first.integerForKey("retry"), 3);

  // Another process sees a write once the setter returned, without a synchronize.
  first.setObject("A", "old");
  HelperRun reader = runHelper({"get", "bundleSettings", "old", "retry", "current"});
  EXPECT_EQ(reader.exitCode, 0) << reader.output();
  EXPECT_EQ(reader.lines, (std::vector<std::string>{"old=A", "retry=3", "current=(absent)"}));
}

TEST(UserDefaults, SuitesAreKeptApartEachInItsOwnFile) {
  TempContainer container;
  NSUserDefaults bundle("bundleSettings");
  NSUserDefaults other("other");
  bundle.setObject("bundle's", "shared key");
  other.setObject("other's", "shared key");
  other.setInteger(1, "only in other");
  EXPECT_EQ(bundle.stringForKey("shared key"), "bundle's");
  EXPECT_EQ(other.stringForKey("shared key"), "other's");
  EXPECT_EQ(bundle.stringForKey("only in other"), std::nullopt);

  EXPECT_EQ(bundle.storePath(), container.storePath("bundleSettings"));
  EXPECT_EQ(other.storePath(), container.storePath("other"));
  StoreFile bundleFile(container.storePath("bundleSettings")), otherFile(container.storePath("other"));
  EXPECT_EQ(bundleFile.rows().size(), 1u);
  EXPECT_EQ(otherFile.rows().size(), 2u);

  // A suite name cannot put its store anywhere but in Preferences.
  for (const char* name : {"../../escape", "a/b", "/absolute"}) {
    NSUserDefaults odd(name);
    EXPECT_EQ(fs::path(odd.storePath()).parent_path(), preferences(container)) << name;
    EXPECT_NE(odd.storePath(), bundle.storePath()) << name;
  }
}

TEST(UserDefaults, FileHoldsOneSettingsTableInWriteAheadMode) {
  TempContainer container;
  NSUserDefaults("bundleSettings").setInteger(1, "k");
  StoreFile file(container.storePath());
  EXPECT_EQ(
      file.column("SELECT name || ' ' || type || ' ' || \"notnull\" || ' ' || pk FROM pragma_table_info('settings')"),
      (std::vector<std::string>{"key TEXT 1 1", "value  0 0"}));
  EXPECT_EQ(file.column("SELECT name FROM sqlite_schema WHERE type = 'table'"), std::vector<std::string>{"settings"});
  EXPECT_EQ(file.column("PRAGMA journal_mode"), std::vector<std::string>{"wal"});
}

TEST(UserDefaults, FilesAreTheUsersAloneWhateverTheUmask) {
  for (mode_t mask : {mode_t{0}, mode_t{022}}) {
    SCOPED_TRACE(::testing::Message() << "umask " << std::oct << mask);
    TempContainer container;
    mode_t previous = ::umask(mask);
    {
      NSUserDefaults settings("bundleSettings");
      settings.setObject("v", "k");
      for (const std::string& dir : {container.container(), container.container() + "/Library", preferences(container)})
        EXPECT_EQ(modeOf(dir), 0700u) << dir;
      for (const char* suffix : {"", "-wal", "-shm"}) {
        std::string path = container.storePath() + suffix;
        EXPECT_EQ(modeOf(path), 0600u) << path;
      }
    }
    ::umask(previous);
  }
}

// ---------------------------------------------------------------------------------------------------
// Concurrency

TEST(UserDefaults, ThreadsSeeWholeValuesAndTheirOwnWrites) {
  TempContainer container;
  constexpr int kWriters = 4, kRounds = 150;
  // A shared value names its writer and round; its length and letter follow from them, so a torn or
  // mixed value does not parse back to itself.
  auto sharedValue = [](int writer, int round) {
    return "w" + std::to_string(writer) + "r" + std::to_string(round) + ":" +
           std::string(static_cast<size_t>((writer * 1311 + round * 177) % 9000), static_cast<char>('a' + writer));
  };
  auto isWhole = [&](const std::string& value) {
    int writer = -1, round = -1;
    return std::sscanf(value.c_str(), "w%dr%d:", &writer, &round) == 2 && writer >= 0 && writer < kWriters &&
           value == sharedValue(writer, round);
  };
  std::mutex mutex;
  std::vector<std::string> problems;
  auto report = [&](std::string problem) {
    std::lock_guard lock(mutex);
    problems.push_back(std::move(problem));
  };
  std::atomic<bool> writing{true};
  std::vector<std::thread> threads;
  for (int writer = 0; writer < kWriters; ++writer) {
    threads.emplace_back([&, writer] {
      try {
        NSUserDefaults settings("bundleSettings");
        std::string own = "own-" + std::to_string(writer);
        for (int round = 0; round < kRounds; ++round) {
          settings.setInteger(round, own);
          if (settings.integerForKey(own) != round) report(own + " lost round " + std::to_string(round));
          settings.setObject(sharedValue(writer, round), "shared");
          auto value = settings.stringForKey("shared");
          if (!value || !isWhole(*value)) report("torn shared value after " + own);
        }
      } catch (const NSException& e) {
        report("exception: " + e.reason());
      }
    });
  }
  std::thread reader([&] {
    try {
      while (writing) {
        NSUserDefaults settings("bundleSettings");
        auto value = settings.stringForKey("shared");
        if (value && !isWhole(*value)) report("torn shared value seen by the reader");
      }
    } catch (const NSException& e) {
      report("exception in the reader: " + e.reason());
    }
  });
  for (auto& t : threads) t.join();
  writing = false;
  reader.join();
  EXPECT_EQ(problems, std::vector<std::string>{});

  StoreFile file(container.storePath());
  for (int writer = 0; writer < kWriters; ++writer)
    EXPECT_EQ(file.row("own-" + std::to_string(writer)), (StoreFile::Row{"integer", std::to_string(kRounds - 1)}));
  auto shared = file.row("shared");
  ASSERT_TRUE(shared);
  EXPECT_TRUE(isWhole(shared->text));
}

TEST(UserDefaults, ProcessesWritingAtOnceLoseNothing) {
  TempContainer container;
  constexpr int kProcesses = 3, kKeys = 40, kRounds = 4;
  for (int round = 0; round < kRounds; ++round) {
    // A new suite each round: the processes also race to create the store.
    std::string suite = "race" + std::to_string(round);
    std::vector<std::unique_ptr<HelperProcess>> writers;
    for (int p = 0; p < kProcesses; ++p)
      writers.push_back(std::make_unique<HelperProcess>(
          std::vector<std::string>{"keys", suite, "p" + std::to_string(p), std::to_string(kKeys)},
          HelperOptions{.holdStdin = true}));
    for (auto& writer : writers) writer->releaseStdin();
    std::vector<std::string> lastKeys;
    for (int p = 0; p < kProcesses; ++p) {
      std::vector<std::string> lines = writers[p]->readRest();
      int status = writers[p]->wait();
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
          << suite << " p" << p << ": " << ::testing::PrintToString(lines);
      EXPECT_EQ(lines, std::vector<std::string>{"done"}) << suite << " p" << p;
      lastKeys.push_back("p" + std::to_string(p) + "-" + std::to_string(kKeys - 1));
    }
    StoreFile file(container.storePath(suite));
    auto rows = file.rows();
    for (int p = 0; p < kProcesses; ++p)
      for (int i = 0; i < kKeys; ++i) {
        std::string key = "p" + std::to_string(p) + "-" + std::to_string(i);
        EXPECT_EQ(rows[key], (StoreFile::Row{"integer", std::to_string(i)})) << suite << " " << key;
      }
    EXPECT_NE(std::find(lastKeys.begin(), lastKeys.end(), rows["shared"].text), lastKeys.end()) << rows["shared"].text;
    EXPECT_EQ(file.integrityCheck(), "ok");
    EXPECT_EQ(namesStartingWith(preferences(container), suite + ".sqlite.damaged"), std::vector<std::string>{});
  }
}

TEST(UserDefaults, StoreBusyInAnotherProcessIsNotTakenForDamage) {
  TempContainer container;
  std::string path = container.storePath();
  fs::create_directories(preferences(container));
  // Another program creates the store and holds its write transaction longer than a writer waits.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other,
                         "PRAGMA journal_mode=WAL; BEGIN IMMEDIATE;"
                         "CREATE TABLE settings(key TEXT PRIMARY KEY NOT NULL, value);"
                         "INSERT INTO settings VALUES('kept', 'old')",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  HelperRun blocked = runHelper({"set", "bundleSettings", "k=v"});
  EXPECT_EQ(blocked.exitCode, 3) << blocked.output();
  std::string reason = reasonFor(blocked.lines, "k");
  EXPECT_NE(reason.find(path + ": " + sqlite3_errstr(SQLITE_BUSY)), std::string::npos) << blocked.output();
  EXPECT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);

  EXPECT_EQ(namesStartingWith(preferences(container), "bundleSettings.sqlite.damaged"), std::vector<std::string>{});
  HelperRun later = runHelper({"set", "bundleSettings", "k=v"});
  EXPECT_EQ(later.exitCode, 0) << later.output();
  StoreFile file(path);
  EXPECT_EQ(file.rows(), (std::map<std::string, StoreFile::Row>{{"kept", {"text", "old"}}, {"k", {"text", "v"}}}));
}

// ---------------------------------------------------------------------------------------------------
// Damage

// Checks that the store at `path` was moved aside once: the kept file holds `damaged`, its name says
// when (between `before` and `after`), and the log has one line about it.
void expectMovedAside(const std::string& path, const std::string& damaged, std::time_t before, std::time_t after,
                      const std::string& log) {
  fs::path file(path);
  // Its journal, when it had one, is kept beside it under the same name.
  std::regex form(std::regex_replace(file.filename().string(), std::regex(R"([.])"), R"(\.)") +
                  R"(\.damaged-(\d{8}T\d{6}Z)(-\d+)?)");
  std::vector<std::string> aside;
  for (const auto& name : namesStartingWith(file.parent_path(), file.filename().string() + ".damaged-"))
    if (std::regex_match(name, form))
      aside.push_back(name);
    else
      EXPECT_EQ(name.substr(name.size() - 4), "-wal") << name;
  ASSERT_EQ(aside.size(), 1u) << log;
  std::smatch stamp;
  ASSERT_TRUE(std::regex_match(aside[0], stamp, form)) << aside[0];
  std::tm tm{};
  ASSERT_NE(strptime(stamp[1].str().c_str(), "%Y%m%dT%H%M%SZ", &tm), nullptr);
  std::time_t when = timegm(&tm);
  EXPECT_GE(when, before);
  EXPECT_LE(when, after);
  std::string kept = TempContainer::readFile((file.parent_path() / aside[0]).string());
  EXPECT_TRUE(kept == damaged) << "the file kept aside is not the file found (" << kept.size() << " bytes, found "
                               << damaged.size() << ")";
  std::vector<std::string> lines = linesWith(log, "NSUserDefaults: ");
  ASSERT_EQ(lines.size(), 1u) << log;
  EXPECT_NE(lines[0].find(path), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(aside[0]), std::string::npos) << lines[0];
}

// After a store was replaced, it works: writes land in a sound file that a fresh process reads.
void expectWorkingStore(NSUserDefaults& settings) {
  settings.setObject("after", "written after");
  EXPECT_EQ(settings.stringForKey("written after"), "after");
  HelperRun reader = runHelper({"get", fs::path(settings.storePath()).stem().string(), "written after"});
  EXPECT_EQ(reader.lines, std::vector<std::string>{"written after=after"}) << reader.output();
  StoreFile file(settings.storePath());
  EXPECT_EQ(file.integrityCheck(), "ok");
}

struct DamageCase {
  const char* name;
  // Leaves the file at `path` as the case has it.
  void (*make)(const std::string& path);
  bool damaged;
  std::optional<std::string> kept;  // what "kept" reads as when the file is not damaged
};

void PrintTo(const DamageCase& c, std::ostream* out) { *out << c.name; }

void makeStoreWithRows(const std::string& path) {
  std::string sql = "CREATE TABLE settings(key TEXT PRIMARY KEY NOT NULL, value);";
  for (int i = 0; i < 60; ++i)
    sql += "INSERT INTO settings VALUES('row" + std::to_string(i) + "', '" + std::string(3000, 'r') + "');";
  makeDatabase(path, sql);
}

void truncateTo(const std::string& path, std::uintmax_t size) { fs::resize_file(path, size); }

const DamageCase kDamageCases[] = {
    {"garbage", [](const std::string& p) { TempContainer::writeFile(p, randomBytes(8192, 1)); }, true, {}},
    {"text", [](const std::string& p) { TempContainer::writeFile(p, "not a database\n"); }, true, {}},
    {"header then garbage",
     [](const std::string& p) {
       TempContainer::writeFile(p, std::string("SQLite format 3\0", 16) + randomBytes(4080, 2));
     },
     true,
     {}},
    {"truncated to half",
     [](const std::string& p) {
       makeStoreWithRows(p);
       truncateTo(p, fs::file_size(p) / 2);
     },
     true,
     {}},
    {"truncated to its first pages",
     [](const std::string& p) {
       makeStoreWithRows(p);
       truncateTo(p, 8192);
     },
     true,
     {}},
    {"settings with other columns",
     [](const std::string& p) { makeDatabase(p, "CREATE TABLE settings(name, data)"); },
     true,
     {}},
    {"settings without a primary key",
     [](const std::string& p) { makeDatabase(p, "CREATE TABLE settings(key TEXT, value)"); },
     true,
     {}},
    {"settings keyed by integers",
     [](const std::string& p) { makeDatabase(p, "CREATE TABLE settings(key INTEGER PRIMARY KEY, value)"); },
     true,
     {}},
    {"settings with a required column",
     [](const std::string& p) {
       makeDatabase(p, "CREATE TABLE settings(key TEXT PRIMARY KEY NOT NULL, value, owner NOT NULL)");
     },
     true,
     {}},
    {"settings is a view",
     [](const std::string& p) {
       makeDatabase(p, "CREATE TABLE t(key TEXT PRIMARY KEY NOT NULL, value); CREATE VIEW settings AS SELECT * FROM t");
     },
     true,
     {}},
    {"empty file", [](const std::string& p) { TempContainer::writeFile(p, ""); }, false, {}},
    {"store written by another program",
     [](const std::string& p) {
       makeDatabase(p,
                    "CREATE TABLE settings(key TEXT PRIMARY KEY NOT NULL, value);"
                    "INSERT INTO settings VALUES('kept', 'from before')");
     },
     false, "from before"},
};

class DamageAtOpen : public ::testing::TestWithParam<DamageCase> {};

TEST_P(DamageAtOpen, DamagedFileIsKeptAsideAndReplaced) {
  const DamageCase& c = GetParam();
  TempContainer container;
  std::string path = container.storePath();
  c.make(path);
  std::string original = TempContainer::readFile(path);

  std::time_t before = std::time(nullptr);
  StderrCapture capture;
  std::optional<NSUserDefaults> settings;
  std::optional<std::string> kept;
  try {
    settings.emplace("bundleSettings");
    kept = settings->stringForKey("kept");
  } catch (const NSException& e) {
    ADD_FAILURE() << "exception: " << e.reason();
  }
  std::string log = capture.finish();
  std::time_t after = std::time(nullptr);
  ASSERT_TRUE(settings);

  if (c.damaged) {
    expectMovedAside(path, original, before, after, log);
    EXPECT_EQ(modeOf(path), 0600u);
  } else {
    EXPECT_EQ(linesWith(log, "NSUserDefaults: "), std::vector<std::string>{});
    EXPECT_EQ(namesStartingWith(preferences(container), "bundleSettings.sqlite.damaged"), std::vector<std::string>{});
  }
  EXPECT_EQ(kept, c.kept);
  expectWorkingStore(*settings);
}

INSTANTIATE_TEST_SUITE_P(UserDefaults, DamageAtOpen, ::testing::ValuesIn(kDamageCases), [](const auto& info) {
  std::string name = info.param.name;
  for (char& ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name;
});

struct DamageWhileOpenCase {
  const char* name;
  void (*damage)(const std::string& path, const std::string& garbage);
};

const DamageWhileOpenCase kDamageWhileOpenCases[] = {
    {"overwritten_in_place",
     [](const std::string& p, const std::string& garbage) {
       FILE* f = std::fopen(p.c_str(), "r+b");
       ASSERT_NE(f, nullptr);
       std::fwrite(garbage.data(), 1, garbage.size(), f);
       std::fclose(f);
     }},
    {"truncated_to_its_first_page", [](const std::string& p, const std::string&) { fs::resize_file(p, 4096); }},
    // Only a new object meets this damage: the open one reads and writes no page past the cut.
    {"truncated_to_a_third",
     [](const std::string& p, const std::string&) { fs::resize_file(p, fs::file_size(p) / 3); }},
    {"replaced_by_another_file",
     [](const std::string& p, const std::string& garbage) {
       TempContainer::writeFile(p + ".new", garbage);
       ASSERT_EQ(std::rename((p + ".new").c_str(), p.c_str()), 0);
     }},
};

void PrintTo(const DamageWhileOpenCase& c, std::ostream* out) { *out << c.name; }

// The damage is met by a new object of the suite, or by the object that was open all along.
class DamageWhileOpen : public ::testing::TestWithParam<std::tuple<DamageWhileOpenCase, bool>> {};

TEST_P(DamageWhileOpen, StoreIsReplacedAndTheProcessCarriesOn) {
  const auto& [damage, throughNewObject] = GetParam();
  TempContainer container;
  std::string path = container.storePath();
  NSUserDefaults first("bundleSettings");
  for (int i = 0; i < 20; ++i) first.setObject(std::string(3000, 'v'), "row" + std::to_string(i));
  first.setObject("before", "kept");
  // The rows are in the main file, not only in the journal, when the damage comes.
  {
    StoreFile file(path);
    file.column("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  EXPECT_EQ(first.stringForKey("kept"), "before");
  // ... and the last write is in the journal only.
  first.setObject("journal", "last");
  std::string garbage = randomBytes(static_cast<size_t>(fs::file_size(path)), 3);
  // The damage comes later than one tick of the file system's clock after the store's last look at
  // the file, which tells a file changed in place by its size and times.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  damage.damage(path, garbage);
  std::string damaged = TempContainer::readFile(path);

  std::time_t before = std::time(nullptr);
  StderrCapture capture;
  try {
    std::optional<NSUserDefaults> second;
    if (throughNewObject) second.emplace("bundleSettings");
    NSUserDefaults& settings = throughNewObject ? *second : first;
    (void)settings.stringForKey("kept");
    settings.setObject("later", "written later");
    EXPECT_EQ(first.stringForKey("written later"), "later");
  } catch (const NSException& e) {
    ADD_FAILURE() << "exception: " << e.reason();
  }
  std::string log = capture.finish();
  std::time_t after = std::time(nullptr);
  expectMovedAside(path, damaged, before, after, log);
  EXPECT_EQ(modeOf(path), 0600u);
  HelperRun reader = runHelper({"get", "bundleSettings", "written later"});
  EXPECT_EQ(reader.lines, std::vector<std::string>{"written later=later"}) << reader.output();
  expectWorkingStore(first);
}

INSTANTIATE_TEST_SUITE_P(
    UserDefaults, DamageWhileOpen,
    ::testing::Values(std::tuple(kDamageWhileOpenCases[0], false), std::tuple(kDamageWhileOpenCases[0], true),
                      std::tuple(kDamageWhileOpenCases[1], false), std::tuple(kDamageWhileOpenCases[1], true),
                      std::tuple(kDamageWhileOpenCases[2], true), std::tuple(kDamageWhileOpenCases[3], false),
                      std::tuple(kDamageWhileOpenCases[3], true)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) ? "_met_by_a_new_object" : "_met_by_the_open_object");
    });

TEST(UserDefaults, StoreReplacedByAnotherProcessIsFollowedWithItsWrites) {
  TempContainer container;
  std::string path = container.storePath();
  NSUserDefaults settings("bundleSettings");
  settings.setObject("before", "kept");
  StoreFile(path).column("PRAGMA wal_checkpoint(TRUNCATE)");
  TempContainer::writeFile(path + ".new", randomBytes(4096, 4));
  ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);

  // Another process meets the damage first, replaces the store and writes to the new one.
  HelperRun other = runHelper({"set", "bundleSettings", "theirs=1"});
  ASSERT_EQ(other.exitCode, 0) << other.output();
  EXPECT_EQ(linesWith(other.output(), "NSUserDefaults: ").size(), 1u) << other.output();

  EXPECT_EQ(settings.stringForKey("theirs"), "1");
  settings.setObject("2", "mine");
  HelperRun reader = runHelper({"get", "bundleSettings", "theirs", "mine"});
  EXPECT_EQ(reader.lines, (std::vector<std::string>{"theirs=1", "mine=2"})) << reader.output();
  // The replaced file and its journal are kept aside.
  EXPECT_EQ(namesStartingWith(preferences(container), "bundleSettings.sqlite.damaged").size(), 2u);
}

// ---------------------------------------------------------------------------------------------------
// Writes that cannot be made durable

struct ReadOnlyCase {
  const char* name;
  bool storeExists;
  bool fileReadOnly;
  bool folderReadOnly;
  int sqliteCode;  // the failure the reason names, in SQLite's words
  bool readable;   // SQLite cannot read a write-ahead store in a folder where it cannot make its index
};

void PrintTo(const ReadOnlyCase& c, std::ostream* out) { *out << c.name; }

class ReadOnly : public ::testing::TestWithParam<ReadOnlyCase> {};

TEST_P(ReadOnly, WriteRaisesWithKeyFileAndCauseAndKeepsWhatWasStored) {
  const ReadOnlyCase& c = GetParam();
  TempContainer container;
  std::string path = container.storePath();
  fs::create_directories(preferences(container));
  if (c.storeExists) {
    HelperRun setup = runHelper({"set", "bundleSettings", "kept=old"});
    ASSERT_EQ(setup.exitCode, 0) << setup.output();
    // Closing the last connection folds the journal into the file and removes it, so that a write
    // needs to make a new one.
    StoreFile(path).integrityCheck();
    ASSERT_FALSE(fs::exists(path + "-wal"));
  }
  // Root ignores permission bits; the helper then runs as an unprivileged user that owns the files.
  handOverToUnprivileged(container.dataHome());
  if (c.fileReadOnly) fs::permissions(path, fs::perms::owner_read);
  if (c.folderReadOnly) fs::permissions(preferences(container), fs::perms::owner_read | fs::perms::owner_exec);

  HelperRun writer = runHelper({"set", "bundleSettings", "kept=new", "other=x"}, HelperOptions{.unprivileged = true});
  EXPECT_EQ(writer.exitCode, 3) << writer.output();
  for (const char* key : {"kept", "other"}) {
    std::string reason = reasonFor(writer.lines, key);
    EXPECT_NE(reason.find(path), std::string::npos) << key << ": " << writer.output();
    EXPECT_NE(reason.find(sqlite3_errstr(c.sqliteCode)), std::string::npos) << key << ": " << writer.output();
  }

  // A read gives what was stored, or says why it cannot.
  HelperRun reader = runHelper({"get", "bundleSettings", "kept"}, HelperOptions{.unprivileged = true});
  if (c.readable) {
    EXPECT_EQ(reader.lines, std::vector<std::string>{"kept=old"}) << reader.output();
  } else {
    EXPECT_EQ(reader.exitCode, 3) << reader.output();
    EXPECT_NE(reasonFor(reader.lines, "kept").find(path + ": "), std::string::npos) << reader.output();
  }

  fs::permissions(preferences(container), fs::perms::owner_all);
  if (c.storeExists) {
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    StoreFile file(path);
    EXPECT_EQ(file.rows(), (std::map<std::string, StoreFile::Row>{{"kept", {"text", "old"}}}));
    EXPECT_EQ(file.integrityCheck(), "ok");
  } else {
    EXPECT_FALSE(fs::exists(path));
  }
}

INSTANTIATE_TEST_SUITE_P(UserDefaults, ReadOnly,
                         ::testing::Values(ReadOnlyCase{"file", true, true, false, SQLITE_READONLY, true},
                                           ReadOnlyCase{"folder", true, false, true, SQLITE_READONLY, false},
                                           ReadOnlyCase{"folder_without_store", false, false, true, SQLITE_CANTOPEN,
                                                        false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(UserDefaults, FullDiskRaisesForTheWriteThatDoesNotFitAndKeepsTheRest) {
  TempContainer container;
  std::string path = container.storePath();
  HelperRun setup = runHelper({"set", "bundleSettings", "kept=old"});
  ASSERT_EQ(setup.exitCode, 0) << setup.output();

  // No file of the helper may grow past 64 KiB: the small writes fit, the 2 MB one does not.
  HelperRun writer = runHelper({"set", "bundleSettings", "small=s", "big=#2000000", "after=a"},
                               HelperOptions{.fileSizeLimit = 64 * 1024});
  EXPECT_EQ(writer.exitCode, 3) << writer.output();
  ASSERT_EQ(writer.lines.size(), 3u) << writer.output();
  EXPECT_EQ(writer.lines[0], "ok small");
  std::string reason = reasonFor(writer.lines, "big");
  EXPECT_NE(reason.find(path + ": "), std::string::npos) << writer.output();
  EXPECT_GT(reason.size(), reason.find(path + ": ") + path.size() + 2) << "no cause in: " << reason;
  EXPECT_EQ(writer.lines[2], "ok after");

  StoreFile file(path);
  EXPECT_EQ(file.rows(), (std::map<std::string, StoreFile::Row>{
                             {"kept", {"text", "old"}}, {"small", {"text", "s"}}, {"after", {"text", "a"}}}));
  EXPECT_EQ(file.integrityCheck(), "ok");
}

}  // namespace
