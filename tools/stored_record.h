// The bundle settings record as the shell's next start will find it, read straight from the store's
// SQLite database through a read-only connection: the store is never created, reset or written here,
// and a running shell may go on writing while it is read (the database is in WAL mode).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace device_tool {

// The shell binary version that the selection compares "binaryVersion" with, from the shell's own
// bundle update code.
std::string ShellBinaryVersion();
// The bundle name that stands for the built-in bundle.
inline constexpr const char* kBuiltInBundleName = "default";

struct StoredRecord {
  enum class Store {
    missing,     // no database file: a first launch
    readable,    // read; the values below are what it holds
    unreadable,  // not a readable store: the shell sets it aside at its next start and begins anew
  };
  Store store = Store::missing;
  std::string path;   // the database file
  std::string error;  // for an unreadable store: why

  // As the shell reads them: an integer stored as a string reads as its leading decimal number, a
  // string stored as an integer as its decimal text.
  std::optional<std::string> binaryVersion, current, old;
  std::optional<int64_t> retry;  // absent reads as 0

  int64_t retryValue() const { return retry.value_or(0); }
};

// The database file of the "bundleSettings" suite in the current container.
std::string SettingsStorePath();

// Reads the four values in one read transaction, so that they belong together.
StoredRecord ReadStoredRecord();

// Deletes the record's four keys in one durable transaction, leaving the database file and any other
// key alone; safe while a shell runs. Returns nothing on success, else what failed. A missing
// database or one without its table holds no record, which counts as success.
std::optional<std::string> DeleteStoredRecord();

// The process that holds the instance lock of the current container, i.e. the shell that runs for it.
struct RunningShell {
  bool known = true;  // false when the system's lock table could not be read
  std::optional<pid_t> pid;
};
RunningShell FindRunningShell();

}  // namespace device_tool
