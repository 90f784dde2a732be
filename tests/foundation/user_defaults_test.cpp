/*
 * Exercises NSUserDefaults against real SQLite files, each test in a TempContainer of its own, and
 * judges the outcome from up to three sides: the object under test, a helper process that shares
 * nothing with it but the file, and StoreFile's direct view of the rows. The helpers at the top
 * prepare files (good, damaged or locked), list what was set aside and pick exception lines out of
 * a helper's output; tables of cases drive the parameterised tests. Order matters in many tests:
 * the journal is folded into the main file before damage is done, expected bytes are read before
 * the store is opened again, and permission bits are set after the files change owner. A test that
 * holds a helper at its standard input releases it only when the race or the next round is meant
 * to begin.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/foundation/ns_exception.h"
#include "platform/foundation/ns_user_defaults.h"
#include "tests/foundation/user_defaults_child.h"
#include "tests/support/special_files.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/temp_container.h"

namespace {

namespace fs = std::filesystem;

// The folder that holds the container's store files. The tests list it for files set aside and
// take away its write permission.
std::string preferences(const TempContainer& container) { return container.container() + "/Library/Preferences"; }

// The names in `dir` that start with `prefix`.
std::vector<std::string> namesStartingWith(const std::string& dir, const std::string& prefix) {
  // A folder that cannot be listed, or does not exist, gives an empty list and no exception, so a
  // check that nothing was set aside also passes when the folder was never made.
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(dir, ignored)) {
    std::string name = entry.path().filename().string();
    // rfind with position 0 tries only the start of the name, so a name that holds the prefix
    // further on is not taken.
    if (name.rfind(prefix, 0) == 0) names.push_back(name);
  }
  // Sorted: a directory lists its entries in no particular order.
  std::sort(names.begin(), names.end());
  return names;
}

// The lines of `text` that contain `part` anywhere, in their original order and without their
// newlines. A last line that ends without a newline counts as well; empty text gives no lines.
std::vector<std::string> linesWith(const std::string& text, const std::string& part) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.find(part) != std::string::npos) lines.push_back(line);
  return lines;
}

// Writes a database with SQLite directly, as another program (or an older store) left it.
void makeDatabase(const std::string& path, const std::string& sql) {
  // SQLite creates a missing file but not missing folders, so these must exist before the open.
  fs::create_directories(fs::path(path).parent_path());
  sqlite3* db = nullptr;
  // A failed ASSERT leaves only this function. The caller goes on unless it wraps the call in
  // ASSERT_NO_FATAL_FAILURE, as the inspection test does around a case's `make`.
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
  // `error` stays null when the SQL ran, and sqlite3_free accepts null. Closing then leaves one
  // complete file: a database made this way uses SQLite's default rollback journal, which is gone
  // after a commit, so no -wal file stands beside it.
  sqlite3_free(error);
  sqlite3_close(db);
}

// The same size and seed give the same bytes on every run, because the standard fixes the sequence
// of mt19937. A damage case therefore fails or passes repeatably, and different seeds keep the
// garbage of different cases apart.
std::string randomBytes(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// The permission bits without the file type, or 0 when the path cannot be examined. A missing file
// thus never equals 0600 or 0700, so the mode checks also prove that the file is there.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Why a test that hands its store over to the unprivileged user cannot run here; empty when it can.
// The user owns the container once it has it, so only the folders above must let others through.
std::string unprivilegedCannotReach(const TempContainer& container) {
  // Without root the helper keeps the test's own user, so there is no other user to let through
  // and the answer is empty at once. As root, the folders above the data home decide: the
  // container changes owner, they do not.
  std::string above = fs::path(container.dataHome()).parent_path().string();
  if (::geteuid() != 0 || OpenToOthers(above)) return "";
  return "the unprivileged user cannot reach the store in " + container.dataHome() + ": " + above +
         " or a folder above it is closed to others, so the test cannot hold that user to the store's permission bits";
}

// Finds the exception line that names `key` and returns it without the 11 characters of
// "exception: ". The quotes are part of the search, so a search for k finds 'k' and not 'kept'.
// With no such line the result is empty, and a later search for the path or the cause in it fails
// the test.
std::string reasonFor(const std::vector<std::string>& lines, const std::string& key) {
  for (const auto& line : lines)
    if (line.rfind("exception: ", 0) == 0 && line.find("'" + key + "'") != std::string::npos) return line.substr(11);
  return "";
}

// ---------------------------------------------------------------------------------------------------
// Values

struct ValueCase {
  // The keys must differ from one another: the test compares the number of rows in the file with
  // the number of cases.
  const char* key;
  std::optional<std::string> text;  // setObject when set, otherwise setInteger(integer)
  // Read only when `text` holds nothing; the text cases leave it at 0.
  int64_t integer;
  // What stringForKey gives, whichever setter wrote the value. It is also the text the row has in
  // the file: -1 written as an integer must read as "-1" in both places.
  std::string asString;
  // What integerForKey gives. Text converts by its leading number: "-17 apples" gives -17, while
  // "apples 3" and "" give 0.
  int64_t asInteger;
  // The name SQLite's typeof gives the stored value. It tells the text "42" from the integer 42,
  // which both getters would read alike.
  const char* storedType;
};

// Values at the edges of both setters: no characters, a NUL in the middle, more text than one page
// holds, both ends of the 64-bit range, an empty key, and a key that would end the statement if it
// were pasted into the SQL. Strings with a NUL are built with an explicit length, since a plain
// literal would stop at it.
const ValueCase kValueCases[] = {
    {.key = "word", .text = "hello", .integer = 0, .asString = "hello", .asInteger = 0, .storedType = "text"},
    {.key = "empty", .text = "", .integer = 0, .asString = "", .asInteger = 0, .storedType = "text"},
    {.key = "digits", .text = "42", .integer = 0, .asString = "42", .asInteger = 42, .storedType = "text"},
    {.key = "leading number",
     .text = "-17 apples",
     .integer = 0,
     .asString = "-17 apples",
     .asInteger = -17,
     .storedType = "text"},
    {.key = "trailing number",
     .text = "apples 3",
     .integer = 0,
     .asString = "apples 3",
     .asInteger = 0,
     .storedType = "text"},
    {.key = "nul inside",
     .text = std::string("a\0b", 3),
     .integer = 0,
     .asString = std::string("a\0b", 3),
     .asInteger = 0,
     .storedType = "text"},
    {.key = "utf-8",
     .text = "caf\xc3\xa9",
     .integer = 0,
     .asString = "caf\xc3\xa9",
     .asInteger = 0,
     .storedType = "text"},
    {.key = "many pages",
     .text = std::string(100000, 'x'),
     .integer = 0,
     .asString = std::string(100000, 'x'),
     .asInteger = 0,
     .storedType = "text"},
    {.key = "zero", .text = std::nullopt, .integer = 0, .asString = "0", .asInteger = 0, .storedType = "integer"},
    {.key = "negative",
     .text = std::nullopt,
     .integer = -1,
     .asString = "-1",
     .asInteger = -1,
     .storedType = "integer"},
    {.key = "largest",
     .text = std::nullopt,
     .integer = INT64_MAX,
     .asString = "9223372036854775807",
     .asInteger = INT64_MAX,
     .storedType = "integer"},
    {.key = "smallest",
     .text = std::nullopt,
     .integer = INT64_MIN,
     .asString = "-9223372036854775808",
     .asInteger = INT64_MIN,
     .storedType = "integer"},
    {.key = "", .text = "empty key", .integer = 0, .asString = "empty key", .asInteger = 0, .storedType = "text"},
    {.key = "key'); DROP TABLE settings; --",
     .text = "quoted",
     .integer = 0,
     .asString = "quoted",
     .asInteger = 0,
     .storedType = "text"},
};

// Writes every case before reading the first one back, so a write that disturbs another key shows
// up, then checks the same values once more in the file itself.
TEST(UserDefaults, ValuesReadBackByTypeAndAcrossTypes) {
  TempContainer container;
  {
    // The inner scope ends the object before StoreFile opens the file, so what is read there owes
    // nothing to an open object.
    NSUserDefaults settings("bundleSettings");
    EXPECT_EQ(settings.storePath(), container.storePath());
    // The optional decides which setter runs, not the string in it: "" is still a text value and
    // goes through setObject.
    for (const auto& c : kValueCases) {
      if (c.text)
        settings.setObject(c.text, c.key);
      else
        settings.setInteger(c.integer, c.key);
    }
    EXPECT_TRUE(settings.synchronize());
    for (const auto& c : kValueCases) {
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
  // Checked before the loop below, because rows[...] adds an empty Row for a key it does not find.
  // Such a Row has no type, so a missing key still fails its own comparison.
  EXPECT_EQ(rows.size(), std::size(kValueCases));
  for (const auto& c : kValueCases) EXPECT_EQ(rows[c.key], (StoreFile::Row{c.storedType, c.asString})) << c.key;
}

TEST(UserDefaults, LaterWriteReplacesValueAndTypeAndNoValueRemovesTheKey) {
  TempContainer container;
  NSUserDefaults settings("bundleSettings");
  // Opened while `settings` is in use and kept open, so each look at it must show the last write
  // the setter has finished, through a connection that is not the store's own.
  StoreFile file(container.storePath());

  settings.setObject("7", "key");
  // The type follows the last writer, and either getter converts: text "7" reads as 7 here, and
  // the integer 8 written next reads as "8" although the row was text before.
  EXPECT_EQ(settings.integerForKey("key"), 7);
  settings.setInteger(8, "key");
  EXPECT_EQ(settings.stringForKey("key"), "8");
  EXPECT_EQ(file.row("key"), (StoreFile::Row{"integer", "8"}));

  // setObject with no value removes the row and does not store a null, so the file no longer has
  // the key and integerForKey falls back to 0.
  settings.setObject(std::nullopt, "key");
  EXPECT_EQ(settings.stringForKey("key"), std::nullopt);
  EXPECT_EQ(settings.integerForKey("key"), 0);
  EXPECT_EQ(file.row("key"), std::nullopt);

  settings.setInteger(5, "key");
  settings.removeObjectForKey("key");
  // Removing a key that was never set must neither raise nor leave a row.
  settings.removeObjectForKey("never set");
  EXPECT_EQ(settings.stringForKey("key"), std::nullopt);
  EXPECT_EQ(file.rows().size(), 0u);
}

TEST(UserDefaults, ObjectsOfOneSuiteSeeEachOthersWritesAtOnce) {
  TempContainer container;
  NSUserDefaults first("bundleSettings");
  NSUserDefaults second("bundleSettings");
  // Both objects name one file. The writes that follow go back and forth between them, so each
  // object has to see a change, a new key and a removal made by the other without being opened
  // again.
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
  // `third` has been destroyed by now. Its write must outlast it, and its end must not close
  // anything that `first` and `second` still use.
  EXPECT_EQ(first.integerForKey("retry"), 3);

  // Another process sees a write once the setter returned, without a synchronize.
  first.setObject("A", "old");
  // The helper gets nothing from this process but the file. "current" was removed above, so it has
  // to print as absent.
  HelperRun reader = runHelper({"get", "bundleSettings", "old", "retry", "current"});
  EXPECT_EQ(reader.exitCode, 0) << reader.output();
  EXPECT_EQ(reader.lines, (std::vector<std::string>{"old=A", "retry=3", "current=(absent)"}));
}

TEST(UserDefaults, SuitesAreKeptApartEachInItsOwnFile) {
  TempContainer container;
  NSUserDefaults bundle("bundleSettings");
  NSUserDefaults other("other");
  bundle.setObject("bundle's", "shared key");
  // The same key in both suites, so a store that mixed them up would give the later value for
  // both.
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
    // Opening is enough: the name contains separators or climbs out of the folder, and the path
    // derived from it must still lie directly in Preferences and differ from the ordinary suite's.
    NSUserDefaults odd(name);
    EXPECT_EQ(fs::path(odd.storePath()).parent_path(), preferences(container)) << name;
    EXPECT_NE(odd.storePath(), bundle.storePath()) << name;
  }
}

TEST(UserDefaults, FileHoldsOneSettingsTableInWriteAheadMode) {
  TempContainer container;
  // The temporary object ends with this statement; the table and the journal mode it set up stay
  // in the file.
  NSUserDefaults("bundleSettings").setInteger(1, "k");
  StoreFile file(container.storePath());
  // One line per column: name, declared type, notnull, primary key. `value` has no declared type,
  // which leaves two spaces in a row in "value  0 0". Without a declared type SQLite keeps text as
  // text and integers as integers.
  EXPECT_EQ(
      file.column("SELECT name || ' ' || type || ' ' || \"notnull\" || ' ' || pk FROM pragma_table_info('settings')"),
      (std::vector<std::string>{"key TEXT 1 1", "value  0 0"}));
  EXPECT_EQ(file.column("SELECT name FROM sqlite_schema WHERE type = 'table'"), std::vector<std::string>{"settings"});
  // Write-ahead mode is recorded in the database file, so a connection that never asked for it
  // reports it too.
  EXPECT_EQ(file.column("PRAGMA journal_mode"), std::vector<std::string>{"wal"});
}

TEST(UserDefaults, FilesAreTheUsersAloneWhateverTheUmask) {
  // With mask 0 nothing is taken from the requested mode, and with 022 an ordinary 0777 would
  // become 0755. The expected 0700 and 0600 can therefore not come from the umask in either round.
  for (mode_t mask : {mode_t{0}, mode_t{022}}) {
    SCOPED_TRACE(::testing::Message() << "umask " << std::oct << mask);
    TempContainer container;
    // The umask belongs to the whole process, so the old one is put back at the end of each round,
    // before the next test creates files.
    mode_t previous = ::umask(mask);
    {
      // The files are looked at while the object is open and after a write, when the journal and
      // the shared-memory index are in use. They hold or describe the same settings, so they must
      // be closed to others as well.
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
  // 4 writers with 150 rounds make 600 writes of "shared", and each writer also has a key nobody
  // else writes.
  constexpr int kWriters = 4, kRounds = 150;
  // A shared value names its writer and round; its length and letter follow from them, so a torn or
  // mixed value does not parse back to itself.
  auto sharedValue = [](int writer, int round) {
    // For writer 2 and round 10 this gives "w2r10:" followed by 2622 + 1770 = 4392 times the
    // letter c. The lengths stay below 9000 and differ widely, so some values fit in a page and
    // others do not.
    return "w" + std::to_string(writer) + "r" + std::to_string(round) + ":" +
           std::string(static_cast<size_t>((writer * 1311 + round * 177) % 9000), static_cast<char>('a' + writer));
  };
  // Parses writer and round from the front, checks the writer against its range, then builds the
  // value anew and compares all of it. A value cut short, or begun by one writer and ended by
  // another, does not match.
  auto isWhole = [&](const std::string& value) {
    int writer = -1, round = -1;
    return std::sscanf(value.c_str(), "w%dr%d:", &writer, &round) == 2 && writer >= 0 && writer < kWriters &&
           value == sharedValue(writer, round);
  };
  std::mutex mutex;
  std::vector<std::string> problems;
  // Called from several threads, so the list is guarded. The threads collect their problems here
  // and the test compares the list once, after they have been joined.
  auto report = [&](std::string problem) {
    std::lock_guard lock(mutex);
    problems.push_back(std::move(problem));
  };
  std::atomic<bool> writing{true};
  std::vector<std::thread> threads;
  for (int writer = 0; writer < kWriters; ++writer) {
    threads.emplace_back([&, writer] {
      try {
        // Each thread has its own object of one suite, all in this process, so the threads also
        // meet in whatever the objects share.
        NSUserDefaults settings("bundleSettings");
        std::string own = "own-" + std::to_string(writer);
        for (int round = 0; round < kRounds; ++round) {
          settings.setInteger(round, own);
          // No other thread writes this key, so it must read back exactly. "shared" may have been
          // overwritten in between, and there only a whole value can be asked for, not this
          // thread's own.
          if (settings.integerForKey(own) != round) report(own + " lost round " + std::to_string(round));
          settings.setObject(sharedValue(writer, round), "shared");
          auto value = settings.stringForKey("shared");
          if (!value || !isWhole(*value)) report("torn shared value after " + own);
        }
      } catch (const NSException& e) {
        // An exception that left the thread's function would end the whole process, so it is
        // turned into a reported problem.
        report("exception: " + e.reason());
      }
    });
  }
  std::thread reader([&] {
    try {
      while (writing) {
        // A new object on each pass makes opening the suite part of the race. The value may still
        // be absent, which is no problem: the first pass can come before the first write.
        NSUserDefaults settings("bundleSettings");
        auto value = settings.stringForKey("shared");
        if (value && !isWhole(*value)) report("torn shared value seen by the reader");
      }
    } catch (const NSException& e) {
      report("exception in the reader: " + e.reason());
    }
  });
  // The writers are joined first, then the flag is cleared, then the reader is joined. With the
  // flag still set, the last join would wait for ever.
  for (auto& t : threads) t.join();
  writing = false;
  reader.join();
  EXPECT_EQ(problems, std::vector<std::string>{});

  StoreFile file(container.storePath());
  // The last round is 149, so that is the number each writer's own key must end with.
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
    // The helper's "keys" mode waits for the end of its standard input before it opens the store.
    // All processes are started and held there first, then released together, so that starting
    // them does not spread the race out.
    std::vector<std::unique_ptr<HelperProcess>> writers;
    for (int p = 0; p < kProcesses; ++p)
      writers.push_back(std::make_unique<HelperProcess>(
          std::vector<std::string>{"keys", suite, "p" + std::to_string(p), std::to_string(kKeys)},
          HelperOptions{.holdStdin = true}));
    for (auto& writer : writers) writer->releaseStdin();
    std::vector<std::string> lastKeys;
    for (int p = 0; p < kProcesses; ++p) {
      // The output is read to its end before the wait: a child blocked on a full pipe would not
      // exit.
      std::vector<std::string> lines = writers[p]->readRest();
      int status = writers[p]->wait();
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
          << suite << " p" << p << ": " << ::testing::PrintToString(lines);
      EXPECT_EQ(lines, std::vector<std::string>{"done"}) << suite << " p" << p;
      // Each process writes "shared" after every key, so its last write there is its last key,
      // such as p1-39. Whichever process writes last overall, the surviving value is one of these
      // three.
      lastKeys.push_back("p" + std::to_string(p) + "-" + std::to_string(kKeys - 1));
    }
    StoreFile file(container.storePath(suite));
    auto rows = file.rows();
    for (int p = 0; p < kProcesses; ++p)
      for (int i = 0; i < kKeys; ++i) {
        std::string key = "p" + std::to_string(p) + "-" + std::to_string(i);
        EXPECT_EQ(rows[key], (StoreFile::Row{"integer", std::to_string(i)})) << suite << " " << key;
      }
    // A missing row reads as an empty string here and is not among the last keys, so the check
    // also covers a "shared" that was lost.
    EXPECT_NE(std::find(lastKeys.begin(), lastKeys.end(), rows["shared"].text), lastKeys.end()) << rows["shared"].text;
    EXPECT_EQ(file.integrityCheck(), "ok");
    // Processes that find the file half set up by another must wait or carry on; none may take it
    // for damage and move it away.
    EXPECT_EQ(namesStartingWith(preferences(container), suite + ".sqlite.damaged"), std::vector<std::string>{});
  }
}

TEST(UserDefaults, StoreBusyInAnotherProcessIsNotTakenForDamage) {
  TempContainer container;
  // `path` is used here before any NSUserDefaults exists, so the test makes the folder itself and
  // the other program is the one that creates the file.
  std::string path = container.storePath();
  fs::create_directories(preferences(container));
  // Another program creates the store and holds its write transaction longer than a writer waits.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  // The journal mode comes before BEGIN because it cannot change inside a transaction. IMMEDIATE
  // takes the write lock at once, and the table and its row stay uncommitted until the COMMIT
  // further down, so the helper finds a store that is locked and not yet filled.
  ASSERT_EQ(sqlite3_exec(other,
                         "PRAGMA journal_mode=WAL; BEGIN IMMEDIATE;"
                         "CREATE TABLE settings(key TEXT PRIMARY KEY NOT NULL, value);"
                         "INSERT INTO settings VALUES('kept', 'old')",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  // The helper waits out a short busy timeout of its store, not the 5 s of the product.
  ::setenv("TAVREL_STORE_BUSY_TIMEOUT_MS", "200", 1);
  // The helper inherits the environment, so the shorter wait is set just around this run. The run
  // after the commit goes back to the normal one.
  HelperRun blocked = runHelper({"set", "bundleSettings", "k=v"});
  ::unsetenv("TAVREL_STORE_BUSY_TIMEOUT_MS");
  // 3 is the helper's exit code when a setter or the opening raised an NSException.
  EXPECT_EQ(blocked.exitCode, 3) << blocked.output();
  std::string reason = reasonFor(blocked.lines, "k");
  // The reason has to name the file and directly after it SQLite's own text for a busy database,
  // so that a lock can be told from damage.
  EXPECT_NE(reason.find(path + ": " + sqlite3_errstr(SQLITE_BUSY)), std::string::npos) << blocked.output();
  EXPECT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);

  EXPECT_EQ(namesStartingWith(preferences(container), "bundleSettings.sqlite.damaged"), std::vector<std::string>{});
  HelperRun later = runHelper({"set", "bundleSettings", "k=v"});
  EXPECT_EQ(later.exitCode, 0) << later.output();
  StoreFile file(path);
  // Both rows are there: the later write went into the very file the other program had created,
  // not into a fresh one.
  EXPECT_EQ(file.rows(), (std::map<std::string, StoreFile::Row>{{"kept", {"text", "old"}}, {"k", {"text", "v"}}}));
}

// The files at `path` (the store's, its journal's, ...) that process `pid` holds open although they
// were removed from the folder.
std::vector<std::string> removedFilesHeldBy(pid_t pid, const std::string& path) {
  // The entries of /proc/PID/fd are links to the open files, and Linux adds " (deleted)" to the
  // target of one whose name is gone. Comparing only the start with `path` takes in the -wal and
  // -shm files too.
  std::vector<std::string> held;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored)) {
    std::error_code error;
    // A descriptor can be closed between the listing and this read. The link then gives an error
    // and is passed over.
    std::string target = fs::read_symlink(entry.path(), error).string();
    if (!error && target.rfind(path, 0) == 0 && target.ends_with(" (deleted)")) held.push_back(target);
  }
  return held;
}

// What the sqlite3 tool does with a file: opens it with SQLite's defaults, runs `sql`, closes it.
// Returns the first column of the rows, or "error: <message>".
std::vector<std::string> asTheSqliteToolDoes(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  std::vector<std::string> values;
  // SQLite usually hands out a connection even when the open fails. It carries the message, and it
  // has to be closed on this way out too.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    values = {std::string("error: ") + sqlite3_errmsg(db)};
    sqlite3_close(db);
    return values;
  }
  // Called once per row, for every statement in `sql`. An INSERT gives no rows, so "INSERT ...;
  // SELECT count(*) ..." yields just the count. Returning 0 lets SQLite go on; any other value
  // would stop it.
  auto collect = [](void* out, int, char** columns, char**) {
    static_cast<std::vector<std::string>*>(out)->emplace_back(columns[0] ? columns[0] : "(null)");
    return 0;
  };
  if (sqlite3_exec(db, sql.c_str(), collect, &values, nullptr) != SQLITE_OK)
    values = {std::string("error: ") + sqlite3_errmsg(db)};
  sqlite3_close(db);
  return values;
}

TEST(UserDefaults, AnotherProgramOpeningTheFileLeavesTheStoresJournalInPlace) {
  TempContainer container;
  std::string path = container.storePath();
  // The store in write-ahead mode, as an earlier start left it.
  HelperRun earlier = runHelper({"set", "bundleSettings", "earlier=1"});
  ASSERT_EQ(earlier.exitCode, 0) << earlier.output();

  // The store open in a process of its own, writing, while another program opens the file, reads,
  // writes and closes it, time and again. Were the store's process to hold no lock on the file, that
  // program's close would take itself for the last one, fold the journal in and remove it, and every
  // later write of the store would go to a removed file.
  constexpr int kRounds = 4, kKeysPerRound = 3;
  // With its standard input held open this process keeps the store open through all the rounds,
  // while the other program runs in the test's process. The two thus meet only through the file
  // and its locks.
  HelperProcess writer({"writer", "bundleSettings", "w"}, HelperOptions{.holdStdin = true});
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    writer.writeLine(std::to_string(kKeysPerRound));
    // Waiting for this line puts the round in order: the three keys are written before the other
    // program counts them.
    ASSERT_EQ(writer.readLine(), "wrote " + std::to_string((round + 1) * kKeysPerRound));
    // Only the helper's keys: 3, 6, 9 and 12 over the four rounds. A smaller number would mean
    // that the other program does not see what is still in the journal.
    EXPECT_EQ(asTheSqliteToolDoes(path, "SELECT count(*) FROM settings WHERE key LIKE 'w-%'"),
              std::vector<std::string>{std::to_string((round + 1) * kKeysPerRound)});
    // One row from the earlier start, plus three of the helper's and one of this program's per
    // round: 1 + 4 = 5 after the first round, 17 after the last.
    EXPECT_EQ(asTheSqliteToolDoes(path, "INSERT INTO settings VALUES('theirs-" + std::to_string(round) + "', " +
                                            std::to_string(round) + "); SELECT count(*) FROM settings"),
              std::vector<std::string>{std::to_string(1 + (round + 1) * (kKeysPerRound + 1))});
  }
  // One more write after the other program's last close. If that close had removed the journal,
  // this is the write that would go to a removed file.
  writer.writeLine(std::to_string(kKeysPerRound));
  ASSERT_EQ(writer.readLine(), "wrote " + std::to_string((kRounds + 1) * kKeysPerRound));
  // Asked while the helper still runs, since its open files disappear from /proc when it ends.
  EXPECT_EQ(removedFilesHeldBy(writer.pid(), path), std::vector<std::string>{});
  writer.releaseStdin();
  EXPECT_EQ(writer.readRest(), std::vector<std::string>{});
  int status = writer.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  std::map<std::string, StoreFile::Row> expected = {{"earlier", {"text", "1"}}};
  // Five batches of three, so w-0 to w-14. A gap would be a batch that was reported as written and
  // then lost.
  for (int i = 0; i < (kRounds + 1) * kKeysPerRound; ++i)
    expected["w-" + std::to_string(i)] = {"integer", std::to_string(i)};
  for (int round = 0; round < kRounds; ++round)
    expected["theirs-" + std::to_string(round)] = {"integer", std::to_string(round)};
  StoreFile file(path);
  EXPECT_EQ(file.rows(), expected);
  EXPECT_EQ(file.integrityCheck(), "ok");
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
  // The pattern has to match the whole name. A journal's name goes on with "-wal" after the stamp,
  // so it falls to the other branch and is not counted as a second file moved aside.
  std::vector<std::string> aside;
  for (const auto& name : namesStartingWith(file.parent_path(), file.filename().string() + ".damaged-"))
    if (std::regex_match(name, form))
      aside.push_back(name);
    else
      EXPECT_EQ(name.substr(name.size() - 4), "-wal") << name;
  ASSERT_EQ(aside.size(), 1u) << log;
  std::smatch stamp;
  // Matched again to get at the first group, the time. The match points into aside[0], so the list
  // must not change while `stamp` is in use.
  ASSERT_TRUE(std::regex_match(aside[0], stamp, form)) << aside[0];
  std::tm tm{};
  ASSERT_NE(strptime(stamp[1].str().c_str(), "%Y%m%dT%H%M%SZ", &tm), nullptr);
  // The Z in the name means UTC, which timegm assumes; mktime would shift the result by the local
  // zone. The stamp has whole seconds, as have `before` and `after`, so both bounds may be met
  // exactly.
  std::time_t when = timegm(&tm);
  EXPECT_GE(when, before);
  EXPECT_LE(when, after);
  // Compared byte for byte: moving the file aside must not repair or truncate it. The comparison
  // stands in EXPECT_TRUE with a message of its own, so a mismatch prints two sizes and not two
  // binary files.
  std::string kept = TempContainer::readFile((file.parent_path() / aside[0]).string());
  EXPECT_TRUE(kept == damaged) << "the file kept aside is not the file found (" << kept.size() << " bytes, found "
                               << damaged.size() << ")";
  std::vector<std::string> lines = linesWith(log, "NSUserDefaults: ");
  // One line only: a second would mean that the store was replaced twice, or that the replacement
  // was reported by more than one step.
  ASSERT_EQ(lines.size(), 1u) << log;
  EXPECT_NE(lines[0].find(path), std::string::npos) << lines[0];
  // The line must also say where the old file went, since the name holds a time that a reader of
  // the log could not work out.
  EXPECT_NE(lines[0].find(aside[0]), std::string::npos) << lines[0];
}

// After a store was replaced, it works: writes land in a sound file that a fresh process reads.
void expectWorkingStore(NSUserDefaults& settings) {
  settings.setObject("after", "written after");
  EXPECT_EQ(settings.stringForKey("written after"), "after");
  // The suite's name is the file's name without its extension: bundleSettings.sqlite gives
  // bundleSettings. The key written here stays in the store, so a test that counts rows afterwards
  // has to count it.
  HelperRun reader = runHelper({"get", fs::path(settings.storePath()).stem().string(), "written after"});
  EXPECT_EQ(reader.lines, std::vector<std::string>{"written after=after"}) << reader.output();
  StoreFile file(settings.storePath());
  EXPECT_EQ(file.integrityCheck(), "ok");
}

struct DamageCase {
  // Also becomes the test's name, once the characters gtest does not accept have been replaced.
  const char* name;
  // Leaves the file at `path` as the case has it.
  void (*make)(const std::string& path);
  // Whether opening must set the file aside. When false, the file has to stay and nothing may be
  // logged.
  bool damaged;
  std::optional<std::string> kept;  // what "kept" reads as when the file is not damaged
};

// gtest finds this by the argument's type. Without it a failing case would be printed as raw
// bytes.
void PrintTo(const DamageCase& c, std::ostream* out) { *out << c.name; }

void makeStoreWithRows(const std::string& path) {
  // 60 rows of 3000 characters make about 180,000 bytes, some dozens of pages of 4096. A file of
  // that length keeps a readable header when it is cut, while the pages its table refers to are
  // missing.
  std::string sql = "CREATE TABLE settings(key TEXT PRIMARY KEY NOT NULL, value);";
  for (int i = 0; i < 60; ++i)
    sql += "INSERT INTO settings VALUES('row" + std::to_string(i) + "', '" + std::string(3000, 'r') + "');";
  makeDatabase(path, sql);
}

void truncateTo(const std::string& path, std::uintmax_t size) { fs::resize_file(path, size); }

// The cases run from files that are no database, through cut ones, to sound databases whose
// `settings` is not the store's own table. The ones at the end, from "empty file" on, must be left
// in place. The lambdas capture nothing, because `make` is a plain function pointer.
const DamageCase kDamageCases[] = {
    {"garbage", [](const std::string& p) { TempContainer::writeFile(p, randomBytes(8192, 1)); }, true, {}},
    {"text", [](const std::string& p) { TempContainer::writeFile(p, "not a database\n"); }, true, {}},
    {"header then garbage",
     [](const std::string& p) {
       // The 16 bytes every SQLite file begins with, their closing NUL included, which is why the
       // length is given. With 4080 bytes of garbage the file is 4096 long, so neither its first
       // bytes nor its size give it away.
       TempContainer::writeFile(p, std::string("SQLite format 3\0", 16) + randomBytes(4080, 2));
     },
     true,
     {}},
    {"truncated to half",
     [](const std::string& p) {
       makeStoreWithRows(p);
       // The header still states the old number of pages, about twice what is left.
       truncateTo(p, fs::file_size(p) / 2);
     },
     true,
     {}},
    {"truncated to its first pages",
     [](const std::string& p) {
       makeStoreWithRows(p);
       // 8192 bytes are the first two pages of 4096: enough for the header and the table's
       // definition, with the rows gone.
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
       // The store inserts a key and a value. A third column that must not be null would make each
       // such insert fail.
       makeDatabase(p, "CREATE TABLE settings(key TEXT PRIMARY KEY NOT NULL, value, owner NOT NULL)");
     },
     true,
     {}},
    {"settings is a view",
     [](const std::string& p) {
       // The name and the columns are right, so a check that looks just at those would pass; but a
       // view takes no inserts without a trigger.
       makeDatabase(p, "CREATE TABLE t(key TEXT PRIMARY KEY NOT NULL, value); CREATE VIEW settings AS SELECT * FROM t");
     },
     true,
     {}},
    // A table the store would write to otherwise than it means to: refusing a value, changing one,
    // finding one key under another, or running code of its own.
    {"settings refusing a negative retry",
     [](const std::string& p) {
       // Refuses a single combination: for key 'retry' and value -1 both halves of the condition
       // are false. Any other key and a retry of 0 or more go in, so a trial write of an ordinary
       // value would not reveal it.
       makeDatabase(
           p, "CREATE TABLE settings(key TEXT PRIMARY KEY NOT NULL, value, CHECK (key <> 'retry' OR value >= 0))");
     },
     true,
     {}},
    {"settings with a generated column",
     [](const std::string& p) {
       makeDatabase(p, "CREATE TABLE settings(key TEXT PRIMARY KEY NOT NULL, value, shown AS (upper(value)))");
     },
     true,
     {}},
    {"settings with keys that ignore case",
     [](const std::string& p) {
       // With this collation "Retry" and "retry" are one key, so writing one would replace the
       // other.
       makeDatabase(p, "CREATE TABLE settings(key TEXT PRIMARY KEY NOT NULL COLLATE NOCASE, value)");
     },
     true,
     {}},
    {"settings with a default value",
     [](const std::string& p) {
       makeDatabase(p, "CREATE TABLE settings(key TEXT PRIMARY KEY NOT NULL, value DEFAULT 0)");
     },
     true,
     {}},
    {"settings with a foreign key",
     [](const std::string& p) {
       makeDatabase(p, "CREATE TABLE settings(key TEXT PRIMARY KEY NOT NULL REFERENCES settings(key), value)");
     },
     true,
     {}},
    {"settings without rowid",
     [](const std::string& p) {
       makeDatabase(p, "CREATE TABLE settings(key TEXT PRIMARY KEY NOT NULL, value) WITHOUT ROWID");
     },
     true,
     {}},
    {"strict settings",
     [](const std::string& p) {
       makeDatabase(p, "CREATE TABLE settings(key TEXT PRIMARY KEY NOT NULL, value ANY) STRICT");
     },
     true,
     {}},
    {"settings with a trigger",
     [](const std::string& p) {
       // The table itself is exactly the store's. What is wrong sits beside it: after each insert
       // the trigger empties the table, so a check of the table's definition alone would accept
       // this file.
       makeDatabase(p,
                    "CREATE TABLE settings(key TEXT PRIMARY KEY NOT NULL, value);"
                    "CREATE TRIGGER keep AFTER INSERT ON settings BEGIN DELETE FROM settings; END");
     },
     true,
     {}},
    {"empty file", [](const std::string& p) { TempContainer::writeFile(p, ""); }, false, {}},
    {"store's own table written in other letters and spacing",
     [](const std::string& p) {
       // SQLite keeps the text of CREATE TABLE as it was typed, so here it differs from the
       // store's in letters, spaces and line breaks while the table means the same. The row shows
       // that the file was kept and not replaced.
       makeDatabase(p,
                    "create table settings (\n  key text primary key not null ,\tvalue\n);"
                    "INSERT INTO settings VALUES('kept', 'from before')");
     },
     false, "from before"},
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
  // Read before the store opens the file, as the bytes that have to turn up in the file set aside.
  std::string original = TempContainer::readFile(path);

  std::time_t before = std::time(nullptr);
  StderrCapture capture;
  // Declared outside the try block because the object is used again at the end, after the log has
  // been collected, to show that the store works.
  std::optional<NSUserDefaults> settings;
  std::optional<std::string> kept;
  try {
    settings.emplace("bundleSettings");
    // Part of the captured stretch, so the log holds what the opening and the first read said
    // together. A damaged file gives no value here, since a fresh store took its place.
    kept = settings->stringForKey("kept");
  } catch (const NSException& e) {
    ADD_FAILURE() << "exception: " << e.reason();
  }
  std::string log = capture.finish();
  std::time_t after = std::time(nullptr);
  ASSERT_TRUE(settings);

  if (c.damaged) {
    expectMovedAside(path, original, before, after, log);
    // The replacement is a new file and has to be closed to others like a first one, whatever mode
    // the damaged file had.
    EXPECT_EQ(modeOf(path), 0600u);
  } else {
    EXPECT_EQ(linesWith(log, "NSUserDefaults: "), std::vector<std::string>{});
    EXPECT_EQ(namesStartingWith(preferences(container), "bundleSettings.sqlite.damaged"), std::vector<std::string>{});
  }
  EXPECT_EQ(kept, c.kept);
  expectWorkingStore(*settings);
}

INSTANTIATE_TEST_SUITE_P(UserDefaults, DamageAtOpen, ::testing::ValuesIn(kDamageCases), [](const auto& info) {
  // gtest allows only letters, digits and underscores in a test's name: "settings is a view"
  // becomes settings_is_a_view. The cast is needed because isalnum is undefined for negative
  // values of char.
  std::string name = info.param.name;
  for (char& ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name;
});

struct DamageWhileOpenCase {
  const char* name;
  // `garbage` is as long as the file is at the time of the damage; the cases that cut the file
  // ignore it.
  void (*damage)(const std::string& path, const std::string& garbage);
};

const DamageWhileOpenCase kDamageWhileOpenCases[] = {
    {"overwritten_in_place",
     [](const std::string& p, const std::string& garbage) {
       // "r+b" writes over the bytes and keeps the file and its length, so the open connection
       // goes on reading the same file with other content. "wb" would cut it to nothing first.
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
       // The rename puts a different file at the path, while the open connection still holds the
       // old one, intact. Its own reads would show nothing wrong; only a look at the path tells
       // that the file has changed.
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
    // This connection is closed at the end of the scope while `first` still has the store open, so
    // it is not the last one and the close does not remove the journal.
    StoreFile file(path);
    file.column("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  EXPECT_EQ(first.stringForKey("kept"), "before");
  // ... and the last write is in the journal only.
  first.setObject("journal", "last");
  std::string garbage = randomBytes(static_cast<size_t>(fs::file_size(path)), 3);
  // The store tells a file changed in place by its size and times; the damage may come within one
  // tick of the file system's clock, so its time is set a second on, whatever the tick.
  struct stat was {};
  // Taken before the damage: the new time is counted from the last one the store can have seen,
  // not from the clock.
  ASSERT_EQ(::stat(path.c_str(), &was), 0);
  damage.damage(path, garbage);
  // UTIME_OMIT leaves the access time alone; the modification time becomes the old one plus a
  // second.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {was.st_mtim.tv_sec + 1, was.st_mtim.tv_nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  // Read after the damage, so this is the damaged content, which must be kept aside unchanged. The
  // good rows are not expected back.
  std::string damaged = TempContainer::readFile(path);

  std::time_t before = std::time(nullptr);
  StderrCapture capture;
  try {
    std::optional<NSUserDefaults> second;
    if (throughNewObject) second.emplace("bundleSettings");
    // The object that meets the damage. With a new object, `first` is left holding a connection to
    // the file that is moved away.
    NSUserDefaults& settings = throughNewObject ? *second : first;
    (void)settings.stringForKey("kept");
    settings.setObject("later", "written later");
    // Read through `first` in either case. When the new object did the replacing, this shows that
    // the old one moves over to the new file by itself.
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

// The pairs are listed one by one and not combined, since the cut to a third is run with a new
// object only.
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
  // The temporary StoreFile lives until the end of the statement. Once the journal is folded in,
  // the row is in the main file, the one that is replaced next.
  StoreFile(path).column("PRAGMA wal_checkpoint(TRUNCATE)");
  TempContainer::writeFile(path + ".new", randomBytes(4096, 4));
  ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);

  // Another process meets the damage first, replaces the store and writes to the new one.
  HelperRun other = runHelper({"set", "bundleSettings", "theirs=1"});
  ASSERT_EQ(other.exitCode, 0) << other.output();
  // The helper's error output comes back through the same pipe as its results, so its log line can
  // be counted here. One line: the other process replaced the store once.
  EXPECT_EQ(linesWith(other.output(), "NSUserDefaults: ").size(), 1u) << other.output();

  // This object's connection belongs to the file that is no longer at the path. It has to notice
  // that the path now leads to a sound store and open it, and not set that store aside in its
  // turn.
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
  // Whether a store with kept=old is made first. Without one, the test ends by checking that none
  // was created.
  bool storeExists;
  // Leaves the store file at mode 0400.
  bool fileReadOnly;
  // Leaves the folder at mode 0500: the files in it can be reached, but no journal, index or store
  // can be created.
  bool folderReadOnly;
  int sqliteCode;  // the failure the reason names, in SQLite's words
  bool readable;   // SQLite cannot read a write-ahead store in a folder where it cannot make its index
};

void PrintTo(const ReadOnlyCase& c, std::ostream* out) { *out << c.name; }

class ReadOnly : public ::testing::TestWithParam<ReadOnlyCase> {};

TEST_P(ReadOnly, WriteRaisesWithKeyFileAndCauseAndKeepsWhatWasStored) {
  const ReadOnlyCase& c = GetParam();
  TempContainer container;
  if (std::string why = unprivilegedCannotReach(container); !why.empty()) GTEST_SKIP() << why;
  std::string path = container.storePath();
  // Made here because one case has no store: the folder then has to exist before it can change
  // owner and be closed.
  fs::create_directories(preferences(container));
  if (c.storeExists) {
    HelperRun setup = runHelper({"set", "bundleSettings", "kept=old"});
    ASSERT_EQ(setup.exitCode, 0) << setup.output();
    // Closing the last connection folds the journal into the file and removes it, so that a write
    // needs to make a new one.
    StoreFile(path).integrityCheck();
    // A journal still present would let a write go on without creating a file, and the case of the
    // closed folder would test something else.
    ASSERT_FALSE(fs::exists(path + "-wal"));
  }
  // Root ignores permission bits; the helper then runs as an unprivileged user that owns the files.
  handOverToUnprivileged(container.dataHome());
  // The order counts: the files change owner first, so the bits set here are the owner's, which
  // the helper's user is then held to.
  if (c.fileReadOnly) fs::permissions(path, fs::perms::owner_read);
  if (c.folderReadOnly) fs::permissions(preferences(container), fs::perms::owner_read | fs::perms::owner_exec);

  HelperRun writer = runHelper({"set", "bundleSettings", "kept=new", "other=x"}, HelperOptions{.unprivileged = true});
  // The helper tries both pairs even when the first one raises. Whether the opening or each setter
  // fails, an exit code of 3 tells that something was refused.
  EXPECT_EQ(writer.exitCode, 3) << writer.output();
  for (const char* key : {"kept", "other"}) {
    // "kept" exists already and "other" is new, so replacing and inserting must both fail with a
    // reason that names their own key.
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

  // Given back before the file is looked at: reading a write-ahead store can need new files beside
  // it.
  fs::permissions(preferences(container), fs::perms::owner_all);
  if (c.storeExists) {
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    StoreFile file(path);
    // The old value and nothing else: the refused writes left neither the new value nor the second
    // key.
    EXPECT_EQ(file.rows(), (std::map<std::string, StoreFile::Row>{{"kept", {"text", "old"}}}));
    EXPECT_EQ(file.integrityCheck(), "ok");
  } else {
    EXPECT_FALSE(fs::exists(path));
  }
}

// An existing file that cannot be written still opens, so the failure is SQLITE_READONLY. With no
// store there is nothing to open and no way to create it, which SQLite reports as SQLITE_CANTOPEN.
INSTANTIATE_TEST_SUITE_P(UserDefaults, ReadOnly,
                         ::testing::Values(ReadOnlyCase{.name = "file",
                                                        .storeExists = true,
                                                        .fileReadOnly = true,
                                                        .folderReadOnly = false,
                                                        .sqliteCode = SQLITE_READONLY,
                                                        .readable = true},
                                           ReadOnlyCase{.name = "folder",
                                                        .storeExists = true,
                                                        .fileReadOnly = false,
                                                        .folderReadOnly = true,
                                                        .sqliteCode = SQLITE_READONLY,
                                                        .readable = false},
                                           ReadOnlyCase{.name = "folder_without_store",
                                                        .storeExists = false,
                                                        .fileReadOnly = false,
                                                        .folderReadOnly = true,
                                                        .sqliteCode = SQLITE_CANTOPEN,
                                                        .readable = false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(UserDefaults, FullDiskRaisesForTheWriteThatDoesNotFitAndKeepsTheRest) {
  TempContainer container;
  std::string path = container.storePath();
  // The store is made without the limit, so the limited helper starts from a sound file.
  HelperRun setup = runHelper({"set", "bundleSettings", "kept=old"});
  ASSERT_EQ(setup.exitCode, 0) << setup.output();

  // No file of the helper may grow past 64 KiB: the small writes fit, the 2 MB one does not.
  HelperRun writer = runHelper({"set", "bundleSettings", "small=s", "big=#2000000", "after=a"},
                               HelperOptions{.fileSizeLimit = 64 * 1024});
  EXPECT_EQ(writer.exitCode, 3) << writer.output();
  // One line per pair, in the order given: the failure in the middle neither ends the helper nor
  // keeps it from reporting the last pair.
  ASSERT_EQ(writer.lines.size(), 3u) << writer.output();
  EXPECT_EQ(writer.lines[0], "ok small");
  std::string reason = reasonFor(writer.lines, "big");
  EXPECT_NE(reason.find(path + ": "), std::string::npos) << writer.output();
  // The text must go on after "path: ". If the reason ended there, its length would equal the
  // position found plus the path's length plus 2, and the comparison would fail.
  EXPECT_GT(reason.size(), reason.find(path + ": ") + path.size() + 2) << "no cause in: " << reason;
  // The failed write has to be undone completely. If what it had put into the journal stayed, this
  // small write might find no room below the limit.
  EXPECT_EQ(writer.lines[2], "ok after");

  StoreFile file(path);
  EXPECT_EQ(file.rows(), (std::map<std::string, StoreFile::Row>{
                             {"kept", {"text", "old"}}, {"small", {"text", "s"}}, {"after", {"text", "a"}}}));
  EXPECT_EQ(file.integrityCheck(), "ok");
}

// ---------------------------------------------------------------------------------------------------
// Transactions

TEST(UserDefaults, IncrementsInTransactionsFromThreadsAndProcessesAddUpExactly) {
  TempContainer container;
  constexpr int kProcesses = 2, kThreads = 2, kEach = 60;
  // Gives all parties one starting value and makes the store beforehand, so this test is about
  // counting and not about the race to create the file.
  NSUserDefaults("bundleSettings").setInteger(0, "count");
  std::vector<std::unique_ptr<HelperProcess>> processes;
  for (int p = 0; p < kProcesses; ++p)
    processes.push_back(std::make_unique<HelperProcess>(
        std::vector<std::string>{"increment", "bundleSettings", "count", std::to_string(kEach)},
        HelperOptions{.holdStdin = true}));
  std::mutex mutex;
  std::vector<std::string> problems;
  // Holds the threads back as the closed-off standard input holds the processes, so that both
  // kinds start at about the same time.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      while (!go) std::this_thread::yield();
      try {
        // An object of its own per thread: they share the process's connection.
        NSUserDefaults settings("bundleSettings");
        // Reading and writing form one transaction. Apart, two parties could both read 7 and both
        // write 8, and one increment would be lost.
        for (int i = 0; i < kEach; ++i)
          settings.performTransaction([&] { settings.setInteger(settings.integerForKey("count") + 1, "count"); });
      } catch (const NSException& e) {
        std::lock_guard lock(mutex);
        problems.push_back("exception: " + e.reason());
      }
    });
  }
  // The processes first: they have yet to notice the end of their input and open the store, while
  // the threads are only spinning on the flag.
  for (auto& process : processes) process->releaseStdin();
  go = true;
  for (auto& thread : threads) thread.join();
  for (auto& process : processes) {
    EXPECT_EQ(process->readRest(), std::vector<std::string>{"done"});
    int status = process->wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  EXPECT_EQ(problems, std::vector<std::string>{});
  // (2 + 2) * 60 = 240. A lower number means lost increments, a higher one an increment applied
  // twice.
  EXPECT_EQ(NSUserDefaults("bundleSettings").integerForKey("count"), (kProcesses + kThreads) * kEach);
  EXPECT_EQ(StoreFile(container.storePath()).row("count"),
            (StoreFile::Row{"integer", std::to_string((kProcesses + kThreads) * kEach)}));
}

TEST(UserDefaults, TransactionKeepsAllOfItsWritesOrNone) {
  TempContainer container;
  NSUserDefaults settings("bundleSettings");
  // A second object of the same suite in the same process. What it reads and writes inside the
  // body belongs to the transaction begun through `settings`.
  NSUserDefaults other("bundleSettings");
  settings.setObject("old", "a");
  settings.setInteger(1, "b");
  const std::map<std::string, StoreFile::Row> before = {{"a", {"text", "old"}}, {"b", {"integer", "1"}}};
  // Writes three keys; its reads, through any object of the suite, see them, and another process
  // does not yet. Then ends as `kind` says: 0 returns, 1 throws a standard exception, 2 an int, 3 an
  // NSException of its own.
  auto body = [&](int kind) {
    // One replacement, one removal and one new key, so undoing has to bring back an old value,
    // bring back a row and take one away.
    settings.setObject("new", "a");
    settings.removeObjectForKey("b");
    other.setInteger(5, "c");
    EXPECT_EQ(other.stringForKey("a"), "new");
    EXPECT_EQ(settings.stringForKey("b"), std::nullopt);
    EXPECT_EQ(settings.integerForKey("c"), 5);
    // Runs while the transaction is open. In write-ahead mode a reader is not blocked by the
    // writer and gets the last committed state, so it must answer at once with the old values.
    HelperRun reader = runHelper({"get", "bundleSettings", "a", "b", "c"});
    EXPECT_EQ(reader.lines, (std::vector<std::string>{"a=old", "b=1", "c=(absent)"})) << reader.output();
    if (kind == 1) throw std::runtime_error("the body failed");
    if (kind == 2) throw 7;
    if (kind == 3) throw NSException("BodyException", "the body's own");
  };
  // Asks through both objects and in the file: the objects could still show undone values, or the
  // file could hold part of them.
  auto expectUnchanged = [&](const char* after) {
    SCOPED_TRACE(after);
    EXPECT_EQ(settings.stringForKey("a"), "old");
    EXPECT_EQ(other.integerForKey("b"), 1);
    EXPECT_EQ(settings.stringForKey("c"), std::nullopt);
    EXPECT_EQ(StoreFile(container.storePath()).rows(), before);
  };
  EXPECT_THROW(settings.performTransaction([&] { body(1); }), std::runtime_error);
  expectUnchanged("a standard exception");
  EXPECT_THROW(settings.performTransaction([&] { body(2); }), int);
  expectUnchanged("an int");
  // Caught by hand because the content matters: the body's own exception has to come out with its
  // name and reason as thrown, not wrapped in one of the store's.
  try {
    settings.performTransaction([&] { body(3); });
    ADD_FAILURE() << "no exception came out";
  } catch (const NSException& e) {
    EXPECT_EQ(e.name(), "BodyException");
    EXPECT_EQ(e.reason(), "the body's own");
  }
  expectUnchanged("an NSException");

  // The same body once more, now returning. That it can begin at all shows that the three failed
  // transactions were really ended.
  settings.performTransaction([&] { body(0); });
  HelperRun reader = runHelper({"get", "bundleSettings", "a", "b", "c"});
  EXPECT_EQ(reader.lines, (std::vector<std::string>{"a=new", "b=(absent)", "c=5"})) << reader.output();
  EXPECT_EQ(StoreFile(container.storePath()).rows(),
            (std::map<std::string, StoreFile::Row>{{"a", {"text", "new"}}, {"c", {"integer", "5"}}}));
}

TEST(UserDefaults, TransactionInsideATransactionJoinsItAndUndoesOnlyItsOwnWrites) {
  TempContainer container;
  NSUserDefaults settings("bundleSettings");
  // Three levels of outcome in one outer transaction: an inner one that returns, an inner one that
  // throws, and the outer one that commits what is left.
  settings.performTransaction([&] {
    settings.setObject("outer", "a");
    settings.performTransaction([&] {
      EXPECT_EQ(settings.stringForKey("a"), "outer");
      settings.setObject("inner", "b");
    });
    EXPECT_THROW(settings.performTransaction([&] {
      // Overwrites a key the outer body has already written, so undoing has to go back to "outer",
      // a value that is not committed yet, and not to the state of the file.
      settings.setObject("undone", "a");
      settings.setObject("undone", "c");
      throw std::runtime_error("the inner body failed");
    }),
                 std::runtime_error);
    // The exception was caught inside the outer body, so the outer transaction is still open and
    // its earlier writes stand.
    EXPECT_EQ(settings.stringForKey("a"), "outer");
    EXPECT_EQ(settings.stringForKey("c"), std::nullopt);
    // The inner transactions' writes are the outer one's: not seen outside before it ends.
    HelperRun reader = runHelper({"get", "bundleSettings", "a", "b"});
    EXPECT_EQ(reader.lines, (std::vector<std::string>{"a=(absent)", "b=(absent)"})) << reader.output();
  });
  EXPECT_EQ(StoreFile(container.storePath()).rows(),
            (std::map<std::string, StoreFile::Row>{{"a", {"text", "outer"}}, {"b", {"text", "inner"}}}));

  // An outer body that throws undoes what an inner transaction wrote and returned.
  EXPECT_THROW(settings.performTransaction([&] {
    // This inner transaction returned normally, yet its write is not final. When the outer body
    // throws, b goes back to "inner", committed by the first part of the test.
    settings.performTransaction([&] { settings.setObject("lost", "b"); });
    throw std::runtime_error("the outer body failed");
  }),
               std::runtime_error);
  EXPECT_EQ(settings.stringForKey("b"), "inner");
}

TEST(UserDefaults, TransactionMakesItsWritesDurableWithOneSync) {
  TempContainer container;
  // A write alone syncs once; so does a transaction of several writes, an inner transaction included.
  HelperRun run = runHelper({"syncs", "bundleSettings"});
  EXPECT_EQ(run.exitCode, 0) << run.output();
  EXPECT_EQ(run.lines, (std::vector<std::string>{"write 1", "transaction 1"}));
  StoreFile file(container.storePath());
  // Written as 1 on its own, then raised by one in the inner transaction, which shows that the
  // inner one saw the earlier value.
  EXPECT_EQ(file.row("single"), (StoreFile::Row{"integer", "2"}));
  // The first write's "warm-up", "single", and many-0 to many-3.
  EXPECT_EQ(file.rows().size(), 6u);
}

TEST(UserDefaults, DamageMetInsideATransactionSetsTheFileAsideAndNothingOfTheTransactionIsKept) {
  TempContainer container;
  std::string path = container.storePath();
  // More pages than SQLite keeps in memory, so that the transaction reads some of them from the file.
  constexpr int kRows = 1500;
  // The recursive query counts from 0 to 1499, and hex turns 1500 zero bytes into 3000 characters,
  // so the table takes about 4.5 MB.
  makeDatabase(path,
               "CREATE TABLE settings(key TEXT PRIMARY KEY NOT NULL, value);"
               "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                   std::to_string(kRows - 1) + ") INSERT INTO settings SELECT 'row' || i, hex(zeroblob(1500)) FROM n");
  NSUserDefaults settings("bundleSettings");
  settings.setObject("before", "kept");
  // Pages still in the journal would be read from there, and the damage to the main file would not
  // be met.
  StoreFile(path).column("PRAGMA wal_checkpoint(TRUNCATE)");
  // As long as the file without its first page, which is left whole: the header and the table's
  // definition stay good, and the damage is met only when rows are read.
  std::string garbage = randomBytes(static_cast<size_t>(fs::file_size(path)) - 4096, 5);
  std::string damaged;
  bool metDamage = false;
  std::string reason;
  std::time_t before = std::time(nullptr);
  StderrCapture capture;
  try {
    settings.performTransaction([&] {
      settings.setObject("inside", "written inside");
      // Every page but the first is overwritten while the transaction holds the file.
      FILE* f = std::fopen(path.c_str(), "r+b");
      // A failed check here returns from the body alone, and the transaction then ends as it would
      // after a normal return.
      ASSERT_NE(f, nullptr);
      std::fseek(f, 4096, SEEK_SET);
      std::fwrite(garbage.data(), 1, garbage.size(), f);
      std::fclose(f);
      // Read within the body, right after the overwriting: the store may move the file away as
      // soon as the transaction ends.
      damaged = TempContainer::readFile(path);
      try {
        // Reads through all the rows until one lies on a page that is no longer in memory. The
        // exception is caught here on purpose, so the body goes on as if nothing had happened.
        for (int i = 0; i < kRows; ++i) settings.stringForKey("row" + std::to_string(i));
      } catch (const NSException&) {
        metDamage = true;
      }
      // A body that carries on does not write outside the transaction.
      settings.setObject("after", "written after the damage");
    });
    // Although the body swallowed the error, the call itself has to raise, or the caller would
    // take its writes for stored.
    ADD_FAILURE() << "the transaction did not raise";
  } catch (const NSException& e) {
    reason = e.reason();
  }
  std::string log = capture.finish();
  std::time_t after = std::time(nullptr);
  EXPECT_TRUE(metDamage);
  EXPECT_NE(reason.find(path), std::string::npos) << reason;
  expectMovedAside(path, damaged, before, after, log);
  // "kept" was committed long before, but it was in the damaged file. The replacement starts
  // empty, and it has no part of the transaction either, not even the write made after the damage.
  for (const char* key : {"written inside", "written after the damage", "kept"})
    EXPECT_EQ(settings.stringForKey(key), std::nullopt) << key;
  expectWorkingStore(settings);
  // The one row is the key that expectWorkingStore has just written.
  EXPECT_EQ(StoreFile(path).rows().size(), 1u);
}

TEST(UserDefaults, TransactionWhoseCommitFailsRaisesAndKeepsNoneOfItsWrites) {
  TempContainer container;
  std::string path = container.storePath();
  HelperRun setup = runHelper({"set", "bundleSettings", "kept=old"});
  ASSERT_EQ(setup.exitCode, 0) << setup.output();
  // The writes fit in memory; the journal cannot take them at the commit: no file may grow past 64 KiB.
  HelperRun writer = runHelper({"transaction", "bundleSettings", "small=s", "big=#500000", "kept=new"},
                               HelperOptions{.fileSizeLimit = 64 * 1024});
  EXPECT_EQ(writer.exitCode, 3) << writer.output();
  // Three "ok" lines, since each setter returned, and then the exception. The helper prints
  // "committed" only after the transaction, so that line must be missing.
  ASSERT_EQ(writer.lines.size(), 4u) << writer.output();
  // The start of the reason tells a failed commit from a failed write: 500,000 bytes do not fit
  // below 65,536, but that comes out only when the journal is written.
  EXPECT_EQ(writer.lines.back().rfind("exception: could not commit a transaction to " + path + ": ", 0), 0u)
      << writer.output();
  StoreFile file(path);
  // Even the small write, which would have fitted alone, is gone, and "kept" has its old value.
  EXPECT_EQ(file.rows(), (std::map<std::string, StoreFile::Row>{{"kept", {"text", "old"}}}));
  EXPECT_EQ(file.integrityCheck(), "ok");
}

TEST(UserDefaults, TransactionOnAStoreThatCanOnlyBeReadReadsAndItsWritesRaise) {
  TempContainer container;
  if (std::string why = unprivilegedCannotReach(container); !why.empty()) GTEST_SKIP() << why;
  std::string path = container.storePath();
  HelperRun setup = runHelper({"set", "bundleSettings", "a=1", "b=2"});
  ASSERT_EQ(setup.exitCode, 0) << setup.output();
  StoreFile(path).integrityCheck();  // the last connection folds the journal in and removes it
  handOverToUnprivileged(container.dataHome());
  // Only the file is closed to writing. The folder stays open, so the journal and the index that a
  // reader needs can still be made.
  fs::permissions(path, fs::perms::owner_read);

  HelperRun reader = runHelper({"transaction", "bundleSettings", "a", "b", "c"}, HelperOptions{.unprivileged = true});
  EXPECT_EQ(reader.exitCode, 0) << reader.output();
  // "committed" shows that a transaction with reads alone ends normally: it must not ask for the
  // right to write before a write comes.
  EXPECT_EQ(reader.lines, (std::vector<std::string>{"a=1", "b=2", "c=(absent)", "committed"}));
  HelperRun writer = runHelper({"transaction", "bundleSettings", "a", "a=new"}, HelperOptions{.unprivileged = true});
  EXPECT_EQ(writer.exitCode, 3) << writer.output();
  // The read before the write still answers. The write then raises, which ends the helper without
  // "committed".
  ASSERT_EQ(writer.lines.size(), 2u) << writer.output();
  EXPECT_EQ(writer.lines[0], "a=1");
  std::string reason = reasonFor(writer.lines, "a");
  EXPECT_NE(reason.find(path), std::string::npos) << writer.output();
  EXPECT_NE(reason.find(sqlite3_errstr(SQLITE_READONLY)), std::string::npos) << writer.output();

  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(StoreFile(path).rows(),
            (std::map<std::string, StoreFile::Row>{{"a", {"text", "1"}}, {"b", {"text", "2"}}}));
}

// ---------------------------------------------------------------------------------------------------
// Inspection

// Each name in `dir` with what its file holds (its size and a hash of its bytes), but for SQLite's
// shared-memory index, which any reader of a journal may rebuild.
std::string digest(const std::string& bytes) {
  // Used in place of the bytes themselves so that a failed comparison stays readable. The hash
  // need not be the same in another run of the program; both sides are made in this one.
  return std::to_string(bytes.size()) + " bytes, hash " + std::to_string(std::hash<std::string>{}(bytes));
}

std::map<std::string, std::string> folderContents(const std::string& dir) {
  std::map<std::string, std::string> contents;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(dir, ignored)) {
    std::string name = entry.path().filename().string(), bytes;
    // Pipes, folders and unreadable files are not opened, since reading a pipe could wait for
    // ever. They count as empty.
    if (entry.is_regular_file() && !name.ends_with("-shm") && ::access(entry.path().c_str(), R_OK) == 0)
      bytes = TempContainer::readFile(entry.path().string());
    // The name is entered even when the content was passed over, so a file that appears or
    // disappears is noticed in any case.
    contents[name] = digest(bytes);
  }
  return contents;
}

struct InspectionCase {
  const char* name;
  void (*make)(const std::string& path);  // nullptr: no file
  // As the helper prints it: missing, readable, damaged or unopenable.
  const char* state;
  const char* kept;  // what "kept" reads as when the state is readable
  // SQLite reads a store in write-ahead mode only through its journal and index: a reader makes them,
  // the journal empty, where they are missing, as the store's own open does. Nothing else appears.
  bool makesJournal = false;
  bool folderReadOnly = false;  // the Preferences folder takes no new name, so nothing can be moved aside
};

// The store's own table with one row, in SQLite's default journal mode and with no journal beside
// it.
void makeSoundStore(const std::string& p) {
  makeDatabase(p,
               "CREATE TABLE settings(key TEXT PRIMARY KEY NOT NULL, value);"
               "INSERT INTO settings VALUES('kept', 'from before')");
}

void PrintTo(const InspectionCase& c, std::ostream* out) { *out << c.name; }

// For each state, what lies at the path and what is read from it. The inspection may only say what
// it finds; the open that follows sets the file aside in the cases marked damaged and in no
// others.
const InspectionCase kInspectionCases[] = {
    {.name = "missing", .make = nullptr, .state = "missing", .kept = ""},
    {.name = "empty file",
     .make = [](const std::string& p) { TempContainer::writeFile(p, ""); },
     .state = "readable",
     .kept = "(absent)"},
    {.name = "sound store",
     .make =
         [](const std::string& p) {
           makeDatabase(p,
                        "CREATE TABLE settings(key TEXT PRIMARY KEY NOT NULL, value);"
                        "INSERT INTO settings VALUES('kept', 'from before')");
         },
     .state = "readable",
     .kept = "from before"},
    {.name = "store with the journal its writer left",
     .make =
         [](const std::string& p) {
           // Written by the store itself in another process, since only that leaves a write-ahead
           // journal as a real writer does.
           HelperRun writer = runHelper({"set", fs::path(p).stem().string(), "kept=in the journal"});
           ASSERT_EQ(writer.exitCode, 0) << writer.output();
           // The case is about this journal, so its preparation fails when the journal is missing;
           // the row could otherwise be read from the main file and the case would prove nothing.
           ASSERT_TRUE(fs::exists(p + "-wal"));
         },
     .state = "readable",
     .kept = "in the journal"},
    {.name = "store in write-ahead mode, its journal folded in",
     .make =
         [](const std::string& p) {
           HelperRun writer = runHelper({"set", fs::path(p).stem().string(), "kept=folded in"});
           ASSERT_EQ(writer.exitCode, 0) << writer.output();
           StoreFile(p).integrityCheck();  // the last connection folds the journal in and removes it
           ASSERT_FALSE(fs::exists(p + "-wal"));
         },
     .state = "readable",
     .kept = "folded in",
     .makesJournal = true},
    {.name = "damaged page",
     .make =
         [](const std::string& p) {
           makeStoreWithRows(p);
           FILE* f = std::fopen(p.c_str(), "r+b");
           ASSERT_NE(f, nullptr);
           // Garbage of one page at offset 12288, the fourth page. The header and the definition
           // are whole, so opening the file is not enough to find this; its content has to be
           // checked.
           std::string garbage = randomBytes(4096, 6);
           std::fseek(f, 3 * 4096, SEEK_SET);
           std::fwrite(garbage.data(), 1, garbage.size(), f);
           std::fclose(f);
         },
     .state = "damaged",
     .kept = ""},
    {.name = "garbage",
     .make = [](const std::string& p) { TempContainer::writeFile(p, randomBytes(8192, 7)); },
     .state = "damaged",
     .kept = ""},
    {.name = "settings with a trigger",
     .make =
         [](const std::string& p) {
           makeDatabase(p,
                        "CREATE TABLE settings(key TEXT PRIMARY KEY NOT NULL, value);"
                        "CREATE TRIGGER keep AFTER INSERT ON settings BEGIN DELETE FROM settings; END");
         },
     .state = "damaged",
     .kept = ""},
    {.name = "settings of another shape",
     .make = [](const std::string& p) { makeDatabase(p, "CREATE TABLE settings(key INTEGER PRIMARY KEY, value)"); },
     .state = "damaged",
     .kept = ""},
    {.name = "settings refusing a negative retry",
     .make =
         [](const std::string& p) {
           makeDatabase(
               p, "CREATE TABLE settings(key TEXT PRIMARY KEY NOT NULL, value, CHECK (key <> 'retry' OR value >= 0))");
         },
     .state = "damaged",
     .kept = ""},
    {.name = "newer write format",
     .make =
         [](const std::string& p) {
           makeDatabase(p, "CREATE TABLE settings(key TEXT PRIMARY KEY NOT NULL, value)");
           FILE* f = std::fopen(p.c_str(), "r+b");
           ASSERT_NE(f, nullptr);
           // Byte 18 of an SQLite file's header is the version needed to write it. SQLite defines
           // 1 for a rollback journal and 2 for write-ahead mode, so with 3 the file can be read
           // but not written.
           std::fseek(f, 18, SEEK_SET);
           std::fputc(3, f);
           std::fclose(f);
         },
     .state = "damaged",
     .kept = ""},
    // Reading it means rolling the journal back into the file: the inspection leaves that to a writer.
    {.name = "journal of a writer that died in a write",
     .make =
         [](const std::string& p) {
           // Built under another name first, so that file and journal can be copied to the store's
           // name at the moment that counts.
           std::string source = p + ".source";
           makeStoreWithRows(source);
           sqlite3* db = nullptr;
           ASSERT_EQ(sqlite3_open(source.c_str(), &db), SQLITE_OK);
           // With almost no memory for pages, the update writes changed pages to the file, their old
           // content in the journal; copied now, file and journal are as a writer that died left them.
           ASSERT_EQ(sqlite3_exec(db, "PRAGMA cache_size=1; BEGIN; UPDATE settings SET value = 'changed'", nullptr,
                                  nullptr, nullptr),
                     SQLITE_OK);
           // Both copies are made while the transaction is open. Closing the connection rolls the
           // update back and removes the journal, after which there would be nothing left to copy.
           fs::copy_file(source, p);
           fs::copy_file(source + "-journal", p + "-journal");
           sqlite3_close(db);
           // Removed so that the folder holds just the store and its journal when its contents are
           // recorded.
           fs::remove(source);
         },
     .state = "unopenable",
     .kept = ""},
    // Whatever this user cannot open as a file is moved aside, never waited on, and a fresh store begins.
    {.name = "no permission",
     .make =
         [](const std::string& p) {
           makeDatabase(p, "CREATE TABLE settings(key TEXT PRIMARY KEY NOT NULL, value)");
           // Set before the file changes owner; mode 0 keeps even its owner from opening it.
           fs::permissions(p, fs::perms::none);
         },
     .state = "damaged",
     .kept = ""},
    {.name = "folder", .make = [](const std::string& p) { fs::create_directories(p); }, .state = "damaged", .kept = ""},
    {.name = "pipe",
     .make = [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0) << std::strerror(errno); },
     .state = "damaged",
     .kept = ""},
    {.name = "socket", .make = BindSocketAt, .state = "damaged", .kept = ""},
    {.name = "device",
     .make =
         [](const std::string& p) {
           // Creating a device usually needs root. The skip ends only this lambda, so the test
           // asks IsSkipped afterwards and returns.
           if (::mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0)
             GTEST_SKIP() << "mknod: " << std::strerror(errno);
         },
     .state = "damaged",
     .kept = ""},
    {.name = "dangling link",
     .make = [](const std::string& p) { fs::create_symlink(p + ".nowhere", p); },
     .state = "damaged",
     .kept = ""},
    // The link is set aside, its target left as it is.
    {.name = "link to a sound store",
     .make =
         [](const std::string& p) {
           makeSoundStore(p + ".target");
           // The target is given as a bare name, which is looked up in the link's own folder, and
           // the target lies beside the link.
           fs::create_symlink(fs::path(p + ".target").filename(), p);
         },
     .state = "damaged",
     .kept = ""},
    {.name = "journal that is a pipe",
     .make =
         [](const std::string& p) {
           // The main file is sound on its own, but the name SQLite uses for the journal is taken
           // by a pipe, so the store cannot be used as it is.
           makeSoundStore(p);
           ASSERT_EQ(::mkfifo((p + "-wal").c_str(), 0600), 0) << std::strerror(errno);
         },
     .state = "damaged",
     .kept = ""},
    // What cannot be moved aside is left, and said so, without a wait.
    {.name = "pipe in a folder that takes no new name",
     .make = [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0) << std::strerror(errno); },
     .state = "unopenable",
     .kept = "",
     .makesJournal = false,
     .folderReadOnly = true},
    {.name = "damaged page in a folder that takes no new name",
     .make = [](const std::string& p) { TempContainer::writeFile(p, randomBytes(8192, 7)); },
     .state = "unopenable",
     .kept = "",
     .makesJournal = false,
     .folderReadOnly = true},
};

class Inspection : public ::testing::TestWithParam<InspectionCase> {};

// Both run in processes of their own; as an unprivileged user when the test runs as root, so that
// permission bits hold.
TEST_P(Inspection, StateIsWhatAnOpenForUseThenDoesAndNothingIsChanged) {
  const InspectionCase& c = GetParam();
  TempContainer container;
  if (std::string why = unprivilegedCannotReach(container); !why.empty()) GTEST_SKIP() << why;
  std::string path = container.storePath();
  fs::create_directories(preferences(container));
  if (c.make) {
    // A failure inside the case's function returns from that function alone; this carries it over
    // to the test.
    ASSERT_NO_FATAL_FAILURE(c.make(path));
    if (IsSkipped()) return;
  }
  // Done after the files are made, so that they belong to the helper's user, and before the folder
  // is closed and its contents are recorded.
  handOverToUnprivileged(container.dataHome());
  if (c.folderReadOnly) fs::permissions(preferences(container), fs::perms::owner_read | fs::perms::owner_exec);
  auto found = folderContents(preferences(container));
  // The type of the name itself: a link counts as a link, whatever it leads to. It is compared
  // later with what was moved aside.
  fs::file_type kind = fs::symlink_status(path).type();

  HelperRun inspection = runHelper({"inspect", "bundleSettings", "kept"}, HelperOptions{.unprivileged = true});
  EXPECT_EQ(inspection.exitCode, 0) << inspection.output();
  ASSERT_GE(inspection.lines.size(), 2u) << inspection.output();
  EXPECT_EQ(inspection.lines[0], std::string("state ") + c.state) << inspection.output();
  bool readable = std::string(c.state) == "readable";
  if (readable) {
    // Compares all the lines, so nothing may be logged either. A readable store has an empty
    // reason, which leaves "reason " with its trailing space.
    EXPECT_EQ(inspection.lines, (std::vector<std::string>{"state readable", "reason ", std::string("kept=") + c.kept}));
  } else if (std::string(c.state) != "missing") {
    EXPECT_GT(inspection.lines[1].size(), std::string("reason ").size()) << "no reason given";
  }
  // The two files a reader has to make are added to what is expected. The journal must be empty,
  // and the index always counts as empty because folderContents passes over its bytes.
  if (c.makesJournal) found["bundleSettings.sqlite-wal"] = found["bundleSettings.sqlite-shm"] = digest("");
  EXPECT_EQ(folderContents(preferences(container)), found) << "the inspection changed the folder";

  // An open for use sets the file aside exactly when the inspection found it damaged, and reads
  // what the inspection read.
  HelperRun use = runHelper({"get", "bundleSettings", "kept"}, HelperOptions{.unprivileged = true});
  std::vector<std::string> aside = namesStartingWith(preferences(container), "bundleSettings.sqlite.damaged");
  // Checks both directions at once: something was set aside if and only if the state was
  // "damaged".
  EXPECT_EQ(aside.empty(), std::string(c.state) != "damaged") << use.output();
  if (readable) {
    EXPECT_EQ(use.lines, std::vector<std::string>{std::string("kept=") + c.kept});
  }
  if (std::string(c.state) == "damaged") {
    // The name itself was moved, whatever it is, and a fresh store took its place.
    ASSERT_FALSE(aside.empty());
    EXPECT_EQ(fs::symlink_status(preferences(container) + "/" + aside.front()).type(),
              kind);  // sorted before its journal
    ASSERT_FALSE(use.lines.empty());
    // The last line, because the store's log line about the replacement comes through the same
    // pipe before the value.
    EXPECT_EQ(use.lines.back(), "kept=(absent)") << use.output();
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
  } else if (c.folderReadOnly) {
    // A read says what the inspection said.
    EXPECT_NE(use.output().find(inspection.lines[1].substr(std::string("reason ").size())), std::string::npos)
        << use.output() << "\ninspection: " << inspection.output();
  }
  fs::permissions(preferences(container), fs::perms::owner_all);
}

INSTANTIATE_TEST_SUITE_P(UserDefaults, Inspection, ::testing::ValuesIn(kInspectionCases), [](const auto& info) {
  // The same change of names as for the damage cases: "pipe in a folder that takes no new name"
  // becomes one word with underscores.
  std::string name = info.param.name;
  for (char& ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name;
});

TEST(UserDefaults, InspectionReadsOnAConnectionOfItsOwnAndNeverWrites) {
  TempContainer container;
  // A suite that has no store yet is left without one, and without its folders.
  SuiteInspection none = NSUserDefaults::inspectSuite("bundleSettings");
  // Asked before any object exists, so the container has no folders yet. The path is given even
  // so, and there is no object to read through.
  EXPECT_EQ(none.state, SuiteInspection::State::missing);
  EXPECT_EQ(none.path, container.storePath());
  EXPECT_EQ(none.defaults, nullptr);
  EXPECT_FALSE(fs::exists(container.container()));

  NSUserDefaults settings("bundleSettings");
  settings.setObject("1", "a");
  settings.setInteger(2, "b");
  settings.setObject("12 apples", "c");
  SuiteInspection inspection = NSUserDefaults::inspectSuite("bundleSettings");
  ASSERT_EQ(inspection.state, SuiteInspection::State::readable) << inspection.reason;
  EXPECT_EQ(inspection.path, settings.storePath());
  ASSERT_TRUE(inspection.defaults);
  // Refers to an object that `inspection` holds, so `inspection` has to stay alive as long as
  // `look` is used.
  NSUserDefaults& look = *inspection.defaults;
  // The same file as `settings`, but read through a connection of its own, as the transaction
  // below shows.
  EXPECT_EQ(look.storePath(), settings.storePath());
  // The same conversions as an object for use.
  EXPECT_EQ(look.stringForKey("b"), "2");
  EXPECT_EQ(look.integerForKey("a"), 1);
  EXPECT_EQ(look.integerForKey("c"), 12);
  EXPECT_EQ(look.stringForKey("missing"), std::nullopt);
  // Every write raises, naming the key and the file, and changes nothing.
  for (const auto& write : std::vector<std::function<void()>>{
           [&] { look.setObject("x", "a"); }, [&] { look.setInteger(3, "a"); }, [&] { look.removeObjectForKey("a"); },
           [&] { look.performTransaction([&] { look.setObject("x", "a"); }); }}) {
    // Tries each kind of write once, the last inside a transaction, where the exception has to
    // pass through performTransaction to get here.
    try {
      write();
      ADD_FAILURE() << "a write did not raise";
    } catch (const NSException& e) {
      EXPECT_NE(e.reason().find("'a'"), std::string::npos) << e.reason();
      EXPECT_NE(e.reason().find(settings.storePath()), std::string::npos) << e.reason();
    }
  }
  EXPECT_EQ(settings.stringForKey("a"), "1");
  settings.setObject("changed", "a");
  // Outside a transaction each read sees the latest commit, so the object need not be made anew
  // after a change.
  EXPECT_EQ(look.stringForKey("a"), "changed");

  // Its transaction reads one state of the file, while this process's own object and another
  // process write: it holds no write lock, and shares no connection with them.
  look.performTransaction([&] {
    // This read comes before the writes. In SQLite a transaction fixes the state it sees at its
    // first read at the latest, so the values below must be the ones from this moment.
    EXPECT_EQ(look.stringForKey("a"), "changed");
    settings.setObject("mine", "c");
    HelperRun writer = runHelper({"set", "bundleSettings", "a=theirs", "b=theirs"});
    // Had the reading transaction kept the write lock, the helper would have waited and then
    // failed.
    EXPECT_EQ(writer.exitCode, 0) << writer.output();
    // All three keys have been changed by now, one by this process's own object and two by the
    // helper, and none of the changes may show.
    EXPECT_EQ(look.stringForKey("a"), "changed");
    EXPECT_EQ(look.stringForKey("b"), "2");
    EXPECT_EQ(look.stringForKey("c"), "12 apples");
  });
  // With the transaction over, the next read takes in both writers' commits.
  EXPECT_EQ(look.stringForKey("a"), "theirs");
  EXPECT_EQ(look.stringForKey("c"), "mine");
  EXPECT_EQ(settings.stringForKey("b"), "theirs");
}

TEST(UserDefaults, InspectionIsNotHeldUpByAWriteUnderWay) {
  TempContainer container;
  std::string path = container.storePath();
  NSUserDefaults("bundleSettings").setObject("old", "kept");
  // Another program holds a write transaction, longer than a writer would wait for it.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  // The update is made but not committed, so the file's committed value is still "old" while the
  // write lock is held.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE; UPDATE settings SET value = 'new'", nullptr, nullptr, nullptr),
            SQLITE_OK);
  // Takes the normal waiting time, not a shortened one: the inspection has to answer without
  // needing the lock and must give the committed value, not the one under way.
  HelperRun inspection = runHelper({"inspect", "bundleSettings", "kept"});
  EXPECT_EQ(inspection.lines, (std::vector<std::string>{"state readable", "reason ", "kept=old"}))
      << inspection.output();
  // The other program can still finish, so the inspection left nothing behind that stands in its
  // way.
  EXPECT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
}

}  // namespace
