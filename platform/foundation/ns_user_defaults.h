// User defaults: small named settings, one store per suite.
//
// Each suite lives in its own SQLite database, Library/Preferences/<suite>.sqlite in the application
// container, table settings(key TEXT PRIMARY KEY NOT NULL, value): strings as TEXT, integers as
// INTEGER. Every object of a suite in a process shares one connection, so a write is seen by every
// other object at once. Each write is its own transaction, committed durably (WAL, synchronous=FULL)
// before the setter returns: a crash or power loss at any moment leaves each key with its old or its
// new value, and synchronize has nothing left to do. Other processes see a write once it has returned.
// Only SQLite opens the store's files: a descriptor of our own, once closed, would drop SQLite's locks
// on the file, and another program's connection closing would then take the journal from under ours.
//
// A file that is not a readable store is moved aside as "<suite>.sqlite.damaged-<UTC time>" and
// replaced, with one log line, by a store that holds the keys its table still gives unambiguously:
// each key once with an integer or a string, read from the table's own rows, its schema's triggers,
// views and indexes not trusted (store_recovery.h). When any row is ambiguous, or the table cannot be
// read so, the new store is empty. The file is checked (integrity check, the write format
// its header asks for, the table exactly as the store makes it, nothing else in it) when the process
// opens it, again when another program changed it in place (its size or times differ from what the
// store last saw), and whenever SQLite meets a damaged page. A write that cannot be made durable raises
// NSException with a reason that names the key, the file and what failed; so does a read that fails
// for another reason than damage, a store that cannot be opened at all included.
//
// REQUIRES: nothing; every method is safe to call from any thread, and from several processes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

class SettingsStore;
struct SuiteInspection;

class NSUserDefaults {
 public:
  // initWithSuiteName: opens (or creates) the store of `suiteName` in the current container.
  explicit NSUserDefaults(std::string_view suiteName);
  ~NSUserDefaults();
  NSUserDefaults(const NSUserDefaults&) = delete;
  NSUserDefaults& operator=(const NSUserDefaults&) = delete;

  // The string stored under `key`; an integer is given as its decimal text. Nothing when missing.
  std::optional<std::string> stringForKey(std::string_view key) const;
  // The integer stored under `key`; a string is read for a leading decimal integer. 0 when missing.
  int64_t integerForKey(std::string_view key) const;

  // Stores `value` under `key`; nothing removes the key.
  void setObject(const std::optional<std::string>& value, std::string_view key);
  void setInteger(int64_t value, std::string_view key);
  // Removes the value stored under `key`.
  void removeObjectForKey(std::string_view key);

  // Makes every write so far durable. Returns true; every write is already durable when it returns.
  bool synchronize();

  // Runs `body` as one transaction of the suite: no write of another thread, another object of the
  // suite or another process comes between its reads and writes, its reads see its own writes, and
  // its writes become durable together, with one sync, when it returns. When `body` throws, whatever
  // it throws passes on and none of its writes are kept. A commit that fails, damage met inside (the
  // file is set aside as at any other time) and a store that cannot be opened raise NSException, and
  // none of the writes are kept. A call inside `body` joins the transaction; when it throws, only its
  // own writes are undone. On a store that can only be read, `body` reads one state of the store and
  // its writes raise as they do outside.
  // REQUIRES: `body` does not wait for another thread that uses the suite: that thread waits for it.
  void performTransaction(const std::function<void()>& body);

  // The path of this suite's database file.
  const std::string& storePath() const;

  // The suite's store as it is now, for a tool that only looks. See SuiteInspection.
  static SuiteInspection inspectSuite(std::string_view suiteName);

 private:
  explicit NSUserDefaults(std::shared_ptr<SettingsStore> store);

  std::shared_ptr<SettingsStore> store_;
};

// The suite's store as it is now, for a tool that only looks: never created, written, set aside or
// replaced, and checked as an open for use checks it. The file is opened read-only through
// SQLite, on a connection of its own: it takes no write lock, and leaves the journal where it is.
struct SuiteInspection {
  enum class State { missing, readable, damaged, unopenable };
  State state = State::missing;
  std::string path;
  std::string reason;  // damaged: why the next open for use sets it aside; unopenable: why it cannot be opened now
  // readable: a read-only object of the suite, whose writes raise NSException. damaged: one that holds, in
  // memory, the keys that the next open for use carries into its new store; none when it begins empty.
  std::unique_ptr<NSUserDefaults> defaults;
};
