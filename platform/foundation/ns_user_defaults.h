// User defaults: small named settings, one store per suite.
//
// Each suite lives in its own SQLite database, Library/Preferences/<suite>.sqlite in the application
// container, table settings(key TEXT PRIMARY KEY NOT NULL, value): strings as TEXT, integers as
// INTEGER. Every object of a suite in a process shares one connection, so a write is seen by every
// other object at once. Each write is its own transaction, committed durably (WAL, synchronous=FULL)
// before the setter returns: a crash or power loss at any moment leaves each key with its old or its
// new value, and synchronize has nothing left to do. Other processes see a write once it has returned.
//
// A file that is not a readable store is moved aside as "<suite>.sqlite.damaged-<UTC time>" and
// replaced by an empty store, with one log line. The file is judged (integrity check, the table's
// shape, nothing else in it) when the process opens it, again when another program changed it in place
// (its size or times differ from what the store last saw), and whenever SQLite meets a damaged page.
// A write that cannot be made durable raises NSException with a reason that names the key, the file
// and what failed; so does a read that fails for another reason than damage, a store that cannot be
// opened at all included.
//
// REQUIRES: nothing; every method is safe to call from any thread, and from several processes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

class SettingsStore;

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

  // The path of this suite's database file.
  const std::string& storePath() const;

 private:
  std::shared_ptr<SettingsStore> store_;
};
