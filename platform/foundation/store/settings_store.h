// The store behind NSUserDefaults: one SQLite database of one suite, with its transactions, its
// checks of the file and its recovery from damage. See ns_user_defaults.h for what it promises.
//
// REQUIRES: nothing; every method is safe from any thread.
#pragma once

#include <sqlite3.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/foundation/status.h"
#include "platform/foundation/store/sqlite_handles.h"
#include "platform/foundation/store/store_recovery.h"

// What a key holds: nothing, an integer or a string.
using StoredValue = std::variant<std::monostate, int64_t, std::string>;

// One open database of one suite. For use, it is shared by every NSUserDefaults object of that suite
// in the process; for an inspection, it is a read-only connection of that inspection alone, which
// never changes, sets aside or replaces the file. The mutex guards the connection, its prepared
// statements and the transaction's state; it is held for the whole of a transaction, so it is
// recursive for the transaction's own reads and writes.
class SettingsStore {
 public:
  enum class Mode { use, inspect };

  SettingsStore(std::string path, Mode mode) : path_(std::move(path)), mode_(mode) {}
  ~SettingsStore() { close(); }

  const std::string& path() const { return path_; }

  // For a new object of the suite: opens the store when it is not open, and looks at the file as
  // every operation does.
  void refresh();

  // Opens the file read-only and checks it. Ok when it can be read as a store; a store::damaged()
  // error saying why it is not a readable store; another error saying why it cannot be read now.
  Status inspect();

  // For an inspection of a file that the next open for use sets aside: holds `keys`, the ones that
  // open carries over, in memory of its own, for reads as the fresh store will give them.
  // SQLITE_OK when it does.
  int holdCarried(const store::CarriedKeys& keys);

  // The value under `key`; in the transaction under way, if one is.
  StoredValue read(std::string_view key);

  // Writes `value` under `key` (nothing removes it): in one durable transaction of its own, or as part
  // of the transaction under way.
  void write(std::string_view key, const StoredValue& value);

  // NSUserDefaults::performTransaction.
  void transaction(const std::function<void()>& body);

 private:
  // How long an operation waits for a lock that another connection holds before it fails with
  // SQLITE_BUSY: kBusyTimeoutMs. For tests only, kBusyTimeoutVariable in the environment, a positive
  // number of milliseconds, stands in for it, so that a test of a store held locked need not wait the
  // whole time; unset or anything else leaves kBusyTimeoutMs. Read once per process.
  static constexpr int kBusyTimeoutMs = 5000;
  static constexpr const char* kBusyTimeoutVariable = "TAVREL_STORE_BUSY_TIMEOUT_MS";
  static int busyTimeoutMs();
  // The frames the log may hold before the store copies it back into the file and starts it again.
  static constexpr int kLogBound = 64;

  // A call inside a transaction: a savepoint, so that when its body throws only its own writes are undone.
  void nestedTransaction(const std::function<void()>& body);

  // Ends the outer transaction: commits it when `commit` and nothing failed inside, else rolls it back.
  // Raises when a commit was asked for and did not happen.
  void endTransaction(bool commit);

  // Inside a transaction that can no longer commit (SQLite rolled it back, or its file was set aside),
  // every operation raises, so that no write lands outside it.
  void checkTransaction();

  // Raises `reason`; inside a transaction that SQLite rolled back with the failure, says so for good.
  [[noreturn]] void fail(const std::string& reason);

  [[noreturn]] void failTransaction(const std::string& reason);

  // What tells one state of the main file from another without reading it. Only this connection's
  // checkpoints and other programs change the file: SQLite's own writers add to the journal.
  struct FileState {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{}, changed{};
    bool operator==(const FileState& o) const {
      return device == o.device && inode == o.inode && size == o.size && modified.tv_sec == o.modified.tv_sec &&
             modified.tv_nsec == o.modified.tv_nsec && changed.tv_sec == o.changed.tv_sec &&
             changed.tv_nsec == o.changed.tv_nsec;
    }
  };

  std::optional<FileState> fileState() const;

  // Before each operation, one stat of the file. A file that another program removed or replaced is
  // opened anew. A file changed in place since the store last checked it or wrote it is checked again,
  // its pages read from the file rather than from memory, so that damage done to it is found and set
  // aside. A file as the store left it is not read again: its pages in memory are what the file holds.
  // A change made within one tick of the file system's clock after the store's own last look can
  // pass for no change; the next open of the store, or the first read of a damaged page, finds it.
  // Not inside a transaction, which holds the file as it began; nor for an inspection, which only
  // looks at the file it opened.
  void revalidate();

  // After a write: a checkpoint that it ran changed the main file, and that change is the store's own.
  void keepFileState();

  void open();

  // Ok when the store is open and usable. Otherwise a store::damaged() error saying why the file is
  // not a readable store, or another error when the file could not be opened for another reason. In
  // three phases, each of which says so in the same way:
  Status tryOpen();
  // Looks at the path and opens a connection on it, set up as every connection of the store is.
  Status openConnection();
  // Checks the file before anything in it changes, so that one that is not ours is kept as found;
  // then lays the store out in it: its journal, the durability of each commit, its table.
  Status layOut();
  Status prepareStatements();

  // SQLite's hook after each commit: keeps the length of the log.
  static int afterCommit(void* self, sqlite3*, const char*, int frames);

  // Keeps the log short. SQLite appends each commit to the log, and the first process to open the
  // store rebuilds its index of the log by reading all of it; the index forgets what was copied back
  // into the file, so that only a write in the process that copied the log back starts it again from
  // its beginning. After a commit that leaves the log at its bound, the store copies the log back
  // (when no reader of another process still needs it) and writes the file's user_version as it is,
  // which starts the log again with that one frame: a header that is synced once here, so that the
  // commits that follow, in this process or the next, append to it with one sync each. Both are
  // SQLite's own crash-safe steps. Nothing here fails an operation: a log that cannot be copied back
  // or started again now is tried again when it has grown by the bound once more.
  void keepLogShort();

  sqlite3* db() const { return db_.get(); }
  int prepare(const char* sql, SqliteStatement& statement);

  // Moves the damaged file aside, keeping it for diagnosis, and opens a fresh store in its place with
  // the keys that the file's salvage read (store::salvage), or none.
  void recover(const std::string& why);

  // Writes `keys` into the fresh store, all in one transaction; how many it wrote (none when it failed).
  size_t carryOver(const store::CarriedKeys& keys);

  void close();

  const std::string path_;
  const Mode mode_;
  std::recursive_mutex mutex_;
  SqliteConnection db_;  // before the statements, which go first
  SqliteStatement select_, upsert_, remove_;
  std::string openError_;
  std::string unmoved_;                 // why the file could not be moved aside, as last logged
  FileState checked_;                   // the main file as last checked or written by the store
  int depth_ = 0;                       // transactions under way, the outer one included
  int logFrames_ = 0;                   // the frames in the log after this connection's last commit
  int upkeepAt_ = kLogBound;            // the length of the log at which keepLogShort next copies it back
  std::optional<std::string> failure_;  // why the transaction under way can no longer commit
};
