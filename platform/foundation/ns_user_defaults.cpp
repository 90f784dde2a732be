#include "platform/foundation/ns_user_defaults.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <variant>

#include "platform/foundation/ns_exception.h"
#include "platform/foundation/ns_log.h"
#include "platform/foundation/ns_path_utilities.h"
#include "platform/foundation/store_file_system.h"

namespace {

using StoredValue = std::variant<std::monostate, int64_t, std::string>;

// The store's table; SQLite keeps the statement in the schema without "IF NOT EXISTS".
constexpr const char* kCreateTable = "CREATE TABLE IF NOT EXISTS settings(key TEXT PRIMARY KEY NOT NULL, value)";
constexpr const char* kStoredTable = "CREATE TABLE settings(key TEXT PRIMARY KEY NOT NULL, value)";

bool isDamage(int rc) {
  int primary = rc & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// Failures that say nothing about the file's contents: it may read well once they pass.
bool isFaultOfTheMoment(int rc) {
  switch (rc & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
    case SQLITE_READONLY:
    case SQLITE_FULL:
    case SQLITE_PERM:
    case SQLITE_AUTH:
    case SQLITE_INTERRUPT:
    case SQLITE_PROTOCOL:
    case SQLITE_NOLFS:
      return true;
    default:
      return false;
  }
}

std::string utcStamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y%m%dT%H%M%SZ", &tm);
  return buffer;
}

std::string asciiLower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower;
}

// A CREATE statement with the differences that do not change its meaning taken out: letter case
// (the statement has no string literal, and SQL's words and names ignore case) and whitespace (runs
// become one space, and none is kept beside a parenthesis or a comma).
std::string normalisedStatement(std::string_view sql) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  auto isPunctuation = [](char c) { return c == '(' || c == ')' || c == ','; };
  std::string out;
  bool space = false;
  for (char c : asciiLower(sql)) {
    if (isSpace(c)) {
      space = true;
      continue;
    }
    if (space && !out.empty() && !isPunctuation(out.back()) && !isPunctuation(c)) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// What the name `path` holds when it is not a file SQLite may open (a link is never followed: it would take the
// store out of its folder, and its target is not ours to set aside); nothing when it holds a regular
// file or nothing. A pipe would hold SQLite's open or read until another program writes to it.
std::optional<std::string> notAFile(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return std::nullopt;
  if (S_ISLNK(st.st_mode)) return "a symbolic link";
  if (S_ISDIR(st.st_mode)) return "a folder";
  if (S_ISFIFO(st.st_mode)) return "a pipe";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  return "a device";
}

// What stands at a store's path, looked at without opening anything there.
struct PathLook {
  enum class Kind { absent, file, notAStore, unreachable };
  Kind kind = Kind::absent;
  std::string reason;  // notAStore: why an open for use sets it aside; unreachable: why nothing can open it
};

PathLook lookAt(const std::string& path, sqlite3_vfs* vfs) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 && errno != ENOENT) return {PathLook::Kind::unreachable, std::strerror(errno)};
  // SQLite names every file by its full path, its folders' links resolved, in at most mxPathname bytes.
  // The name itself is not resolved here: a link there is set aside, not followed.
  size_t slash = path.find_last_of('/');
  std::string full(static_cast<size_t>(vfs->mxPathname) + 1, '\0');
  if (vfs->xFullPathname(vfs, path.substr(0, slash).c_str(), static_cast<int>(full.size()), full.data()) != SQLITE_OK ||
      std::strlen(full.c_str()) + path.size() - slash > static_cast<size_t>(vfs->mxPathname))
    return {PathLook::Kind::unreachable,
            "its path is longer than the " + std::to_string(vfs->mxPathname) + " bytes SQLite opens"};
  if (!exists(path)) return {};
  if (std::optional<std::string> kind = notAFile(path))
    return {PathLook::Kind::notAStore, "it is " + *kind + ", not a file"};
  // The journal and its index are read with the file; either of them a pipe would hold the read.
  for (const char* companion : {"-wal", "-shm"})
    if (std::optional<std::string> kind = notAFile(path + companion))
      return {PathLook::Kind::notAStore, "its journal file " + path.substr(path.find_last_of('/') + 1) + companion +
                                             " is " + *kind + ", not a file"};
  // Nothing this user may not read is ever a store it can use; a file it may read but not write still is.
  if (::faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) != 0 && errno == EACCES)
    return {PathLook::Kind::notAStore, "this user may not read it"};
  return {PathLook::Kind::file, ""};
}

// Why the name `path` cannot be renamed within its folder now; nothing when it can.
std::optional<std::string> cannotMoveAside(const std::string& path) {
  std::string folder = path.substr(0, path.find_last_of('/'));
  if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return std::strerror(errno);
  // In a sticky folder only the owner of the folder or of the name may rename it.
  struct stat dir {
  }, entry{};
  if (::geteuid() != 0 && ::stat(folder.c_str(), &dir) == 0 && (dir.st_mode & S_ISVTX) && dir.st_uid != ::geteuid() &&
      ::lstat(path.c_str(), &entry) == 0 && entry.st_uid != ::geteuid())
    return std::strerror(EPERM);
  return std::nullopt;
}

std::string notMovedAside(const std::string& why, const std::string& cause) {
  return why + "; it cannot be moved aside (" + cause + ")";
}

// Runs `sql` and keeps the first column of its first row in `value`.
int firstValue(sqlite3* db, const char* sql, std::string& value) {
  sqlite3_stmt* statement = nullptr;
  int rc = sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
  if (rc != SQLITE_OK) return rc;
  // Every row is stepped through: an error after the first row is the answer.
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(statement, 0);
    if (value.empty() && text) value = reinterpret_cast<const char*>(text);
  }
  // Also sets the connection's message to the step's error, for the caller to read.
  int reset = sqlite3_reset(statement);
  sqlite3_finalize(statement);
  return rc == SQLITE_DONE ? reset : rc;
}

// True when the file's header names a write format newer than this SQLite's (byte 18 above 2): SQLite
// then only reads the file, so no start could ever be counted in it. Read through the connection's
// own file: a descriptor of ours, closed, would drop the locks SQLite holds on the file.
bool newerWriteFormat(sqlite3* db) {
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || file == nullptr ||
      file->pMethods == nullptr)
    return false;
  unsigned char header[19];
  return file->pMethods->xRead(file, header, sizeof header, 0) == SQLITE_OK && header[18] > 2;
}

// Whether the schema holds the store's table, exactly as the store makes it, its key index and
// nothing else. A table of another shape, or with a constraint, default, collation or generated column
// of its own, would refuse or change what the store writes; a trigger would run on every write.
int schemaDamage(sqlite3* db, std::string& damage) {
  static const std::string ours = normalisedStatement(kStoredTable);
  sqlite3_stmt* statement = nullptr;
  int rc = sqlite3_prepare_v2(db, "SELECT type, name, sql FROM sqlite_schema", -1, &statement, nullptr);
  bool foreignSettings = false, others = false;
  while (rc == SQLITE_OK && (rc = sqlite3_step(statement)) == SQLITE_ROW) {
    rc = SQLITE_OK;
    auto text = [statement](int i) {
      const unsigned char* value = sqlite3_column_text(statement, i);
      return value ? std::string(reinterpret_cast<const char*>(value)) : std::string();
    };
    std::string type = text(0), name = text(1);
    if (type == "table" && name == "settings" && normalisedStatement(text(2)) == ours) continue;
    if (type == "index" && name == "sqlite_autoindex_settings_1") continue;
    (asciiLower(name) == "settings" ? foreignSettings : others) = true;
  }
  if (rc == SQLITE_DONE) rc = SQLITE_OK;
  if (rc != SQLITE_OK && statement != nullptr) sqlite3_reset(statement);  // keeps the step's message
  sqlite3_finalize(statement);
  if (rc != SQLITE_OK) return rc;
  if (foreignSettings) {
    damage = "its settings table is not settings(key TEXT PRIMARY KEY NOT NULL, value)";
    return SQLITE_CORRUPT;
  }
  if (others) {
    damage = "it holds triggers, views, tables or indexes besides the settings table";
    return SQLITE_CORRUPT;
  }
  return SQLITE_OK;
}

// Looks at the file open on `db` as it is now. SQLITE_OK when it is a sound store of ours or empty;
// with `damage` set when it is not a readable store; another code when it cannot be read at the moment.
// The one judge of a file, for an open for use and for an inspection alike.
int judgeStore(sqlite3* db, std::string& damage) {
  std::string check;
  // Not quick_check: only the full check finds an index out of step with its table, through which a
  // key would be found with a value that the table no longer holds under that key.
  int rc = firstValue(db, "PRAGMA integrity_check", check);
  if (rc == SQLITE_OK && check != "ok") {
    damage = check;
    return SQLITE_CORRUPT;
  }
  if (rc == SQLITE_OK && newerWriteFormat(db)) {
    damage = "its header asks for a newer SQLite to write it";
    return SQLITE_CORRUPT;
  }
  if (rc == SQLITE_OK) rc = schemaDamage(db, damage);
  if (!damage.empty()) return rc;
  // The statements above are fixed and the store is small, so a failure that is not of the moment (busy,
  // locked, I/O, permission, space) comes from the file: a header or schema that this SQLite cannot
  // read ("unsupported file format", "string or blob too big"), or sizes that make it ask for more
  // memory than there is.
  if (rc != SQLITE_OK && !isFaultOfTheMoment(rc)) damage = sqlite3_errmsg(db);
  return rc;
}

// True when the file open on `db` holds nothing yet, not even SQLite's header.
bool isEmpty(sqlite3* db) {
  std::string pages;
  return firstValue(db, "PRAGMA page_count", pages) == SQLITE_OK && pages == "0";
}

// Makes what was written to the main file open on `db` durable, through the connection's own file.
int syncMainFile(sqlite3* db) {
  sqlite3_file* file = nullptr;
  int rc = sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file);
  if (rc != SQLITE_OK || file == nullptr || file->pMethods == nullptr) return rc == SQLITE_OK ? SQLITE_IOERR : rc;
  return file->pMethods->xSync(file, SQLITE_SYNC_FULL);
}

}  // namespace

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
  void refresh() {
    std::lock_guard lock(mutex_);
    if (db_ == nullptr) {
      open();
      return;
    }
    revalidate();
  }

  // Opens the file read-only and judges it. SQLITE_OK when it can be read as a store; otherwise
  // `damage` says why it is not a readable store, or stays empty and `error` says why it cannot be
  // read now.
  int inspect(std::string& damage, std::string& error) {
    std::lock_guard lock(mutex_);
    int rc = sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX, StoreFileSystem());
    if (rc == SQLITE_OK) {
      sqlite3_busy_timeout(db_, kBusyTimeoutMs);
      // Only a writer's last connection folds the journal into the file and removes it.
      sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
      rc = judgeStore(db_, damage);
    }
    if (rc != SQLITE_OK) {
      error = !damage.empty() ? damage : db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
      if (damage.empty() && isDamage(rc)) damage = error;
      close();
    }
    return rc;
  }

  StoredValue read(std::string_view key) {
    std::lock_guard lock(mutex_);
    revalidate();
    auto what = [&] { return "could not read '" + std::string(key) + "' from " + path_; };
    for (int attempt = 0;; ++attempt) {
      checkTransaction();
      if (db_ == nullptr) throw NSException(NSInternalInconsistencyException, what() + ": " + openError_);
      if (select_ == nullptr) {
        // Only an inspection meets a file without the table, an empty store; a writer may make it later.
        int rc = prepare("SELECT value FROM settings WHERE key = ?1", &select_);
        if (rc != SQLITE_OK) {
          std::string error = sqlite3_errmsg(db_);
          if (rc == SQLITE_ERROR && sqlite3_table_column_metadata(db_, "main", "settings", nullptr, nullptr, nullptr,
                                                                  nullptr, nullptr, nullptr) == SQLITE_ERROR)
            return {};
          fail(what() + ": " + error);
        }
      }
      sqlite3_reset(select_);
      sqlite3_bind_text(select_, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
      int rc = sqlite3_step(select_);
      StoredValue value;
      if (rc == SQLITE_ROW) {
        switch (sqlite3_column_type(select_, 0)) {
          case SQLITE_INTEGER:
            value = static_cast<int64_t>(sqlite3_column_int64(select_, 0));
            break;
          case SQLITE_FLOAT: {
            // A real out of the integer range saturates; converting it would be undefined.
            double d = sqlite3_column_double(select_, 0);
            if (std::isnan(d)) d = 0;
            value = d >= 0x1p63   ? std::numeric_limits<int64_t>::max()
                    : d < -0x1p63 ? std::numeric_limits<int64_t>::min()
                                  : static_cast<int64_t>(d);
            break;
          }
          case SQLITE_TEXT:
            value = std::string(reinterpret_cast<const char*>(sqlite3_column_text(select_, 0)),
                                static_cast<size_t>(sqlite3_column_bytes(select_, 0)));
            break;
          default:
            break;
        }
        rc = SQLITE_DONE;
      }
      std::string error = sqlite3_errmsg(db_);
      sqlite3_reset(select_);
      if (rc == SQLITE_DONE) return value;
      if (isDamage(rc) && attempt == 0 && mode_ == Mode::use) {
        recover(error);
        if (depth_ > 0) failTransaction(what() + ": " + error);
        continue;
      }
      fail(what() + ": " + error);
    }
  }

  // Writes `value` under `key` (nothing removes it): in one durable transaction of its own, or as part
  // of the transaction under way.
  void write(std::string_view key, const StoredValue& value) {
    std::lock_guard lock(mutex_);
    revalidate();
    auto what = [&] { return "could not write '" + std::string(key) + "' to " + path_; };
    // An inspection's file is never written: SQLite is not even asked, so it takes no lock.
    if (mode_ == Mode::inspect)
      throw NSException(NSInternalInconsistencyException, what() + ": " + sqlite3_errstr(SQLITE_READONLY));
    for (int attempt = 0;; ++attempt) {
      checkTransaction();
      if (db_ == nullptr) throw NSException(NSInternalInconsistencyException, what() + ": " + openError_);
      sqlite3_stmt* statement = std::holds_alternative<std::monostate>(value) ? remove_ : upsert_;
      sqlite3_reset(statement);
      sqlite3_bind_text(statement, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
      if (const auto* n = std::get_if<int64_t>(&value)) sqlite3_bind_int64(statement, 2, *n);
      if (const auto* s = std::get_if<std::string>(&value))
        sqlite3_bind_text(statement, 2, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
      int rc = sqlite3_step(statement);
      std::string error = sqlite3_errmsg(db_);
      sqlite3_reset(statement);
      if (rc == SQLITE_DONE) {
        keepFileState();
        if (depth_ == 0) keepLogShort();
        return;
      }
      if (isDamage(rc) && attempt == 0) {
        recover(error);
        if (depth_ > 0) failTransaction(what() + ": " + error);
        continue;
      }
      fail(what() + ": " + error);
    }
  }

  void transaction(const std::function<void()>& body) {
    std::lock_guard lock(mutex_);
    if (depth_ > 0) {
      nestedTransaction(body);
      return;
    }
    revalidate();
    auto what = [&] { return "could not begin a transaction on " + path_; };
    for (int attempt = 0;; ++attempt) {
      if (db_ == nullptr) throw NSException(NSInternalInconsistencyException, what() + ": " + openError_);
      // A store that can only be read gets a plain read transaction: its reads see one state of the file.
      bool readOnly = mode_ == Mode::inspect || sqlite3_db_readonly(db_, "main") == 1;
      int rc = sqlite3_exec(db_, readOnly ? "BEGIN" : "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
      if (rc == SQLITE_OK) break;
      std::string error = sqlite3_errmsg(db_);
      if (isDamage(rc) && attempt == 0 && mode_ == Mode::use) {
        recover(error);
        continue;
      }
      throw NSException(NSInternalInconsistencyException, what() + ": " + error);
    }
    depth_ = 1;
    failure_.reset();
    try {
      body();
    } catch (...) {
      endTransaction(false);
      throw;
    }
    endTransaction(true);
  }

 private:
  static constexpr int kBusyTimeoutMs = 5000;
  // The frames the log may hold before the store copies it back into the file and starts it again.
  static constexpr int kLogBound = 64;

  // A call inside a transaction: a savepoint, so that when its body throws only its own writes are undone.
  void nestedTransaction(const std::function<void()>& body) {
    checkTransaction();
    if (sqlite3_exec(db_, "SAVEPOINT nested", nullptr, nullptr, nullptr) != SQLITE_OK)
      fail("could not begin a transaction inside another on " + path_ + ": " + sqlite3_errmsg(db_));
    ++depth_;
    try {
      body();
    } catch (...) {
      --depth_;
      if (!failure_ && (sqlite3_exec(db_, "ROLLBACK TO nested", nullptr, nullptr, nullptr) != SQLITE_OK ||
                        sqlite3_exec(db_, "RELEASE nested", nullptr, nullptr, nullptr) != SQLITE_OK))
        failure_ = "could not undo a transaction inside another on " + path_ + ": " + sqlite3_errmsg(db_) +
                   "; the transaction did not happen and nothing it wrote was kept";
      throw;
    }
    --depth_;
    if (!failure_ && sqlite3_exec(db_, "RELEASE nested", nullptr, nullptr, nullptr) != SQLITE_OK)
      fail("could not end a transaction inside another on " + path_ + ": " + sqlite3_errmsg(db_));
    checkTransaction();
  }

  // Ends the outer transaction: commits it when `commit` and nothing failed inside, else rolls it back.
  // Raises when a commit was asked for and did not happen.
  void endTransaction(bool commit) {
    depth_ = 0;
    std::optional<std::string> failure = std::move(failure_);
    failure_.reset();
    if (commit && !failure && db_ != nullptr) {
      if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK) {
        keepFileState();
        keepLogShort();
        return;
      }
      failure =
          "could not commit a transaction to " + path_ + ": " + sqlite3_errmsg(db_) + "; nothing it wrote was kept";
    }
    if (db_ != nullptr && !sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    if (commit) throw NSException(NSInternalInconsistencyException, *failure);
  }

  // Inside a transaction that can no longer commit (SQLite rolled it back, or its file was set aside),
  // every operation raises, so that no write lands outside it.
  void checkTransaction() {
    if (depth_ > 0 && !failure_ && db_ != nullptr && sqlite3_get_autocommit(db_))
      failure_ = "the transaction on " + path_ + " was rolled back; nothing it wrote was kept";
    if (depth_ > 0 && failure_) throw NSException(NSInternalInconsistencyException, *failure_);
  }

  // Raises `reason`; inside a transaction that SQLite rolled back with the failure, says so for good.
  [[noreturn]] void fail(const std::string& reason) {
    if (depth_ > 0 && db_ != nullptr && sqlite3_get_autocommit(db_)) failTransaction(reason);
    throw NSException(NSInternalInconsistencyException, reason);
  }

  [[noreturn]] void failTransaction(const std::string& reason) {
    failure_ = reason + "; the transaction did not happen and nothing it wrote was kept";
    throw NSException(NSInternalInconsistencyException, *failure_);
  }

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

  std::optional<FileState> fileState() const {
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) return std::nullopt;
    return FileState{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
  }

  // Before each operation, one stat of the file. A file that another program removed or replaced is
  // opened anew. A file changed in place since the store last judged it or wrote it is judged again,
  // its pages read from the file rather than from memory, so that damage done to it is found and set
  // aside. A file as the store left it is not read again: its pages in memory are what the file holds.
  // A change made within one tick of the file system's clock after the store's own last look can
  // pass for no change; the next open of the store, or the first read of a damaged page, finds it.
  // Not inside a transaction, which holds the file as it began; nor for an inspection, which only
  // looks at the file it opened.
  void revalidate() {
    if (db_ == nullptr || depth_ > 0 || mode_ == Mode::inspect) return;
    std::optional<FileState> now = fileState();
    if (!now || now->device != judged_.device || now->inode != judged_.inode) {
      close();
      open();
      return;
    }
    if (*now == judged_) return;
    sqlite3_db_release_memory(db_);
    std::string damage;
    int rc = judgeStore(db_, damage);
    if (rc != SQLITE_OK) {
      if (!damage.empty()) recover(damage);
      return;  // a file busy at the moment is judged at the next operation
    }
    judged_ = *now;
  }

  // After a write: a checkpoint that it ran changed the main file, and that change is the store's own.
  void keepFileState() {
    if (std::optional<FileState> now = fileState(); now && now->device == judged_.device && now->inode == judged_.inode)
      judged_ = *now;
  }

  void open() {
    openError_.clear();
    size_t slash = path_.find_last_of('/');
    if (Status made = NSCreateDirectoryPath(path_.substr(0, slash)); !made.ok())
      return void(openError_ = made.message());
    for (int attempt = 0; attempt < 2; ++attempt) {
      std::string damage;
      if (tryOpen(damage)) return;
      if (damage.empty()) return;  // cannot be opened at all: reads and writes raise
      recover(damage);
      if (db_ != nullptr) return;
    }
  }

  // Returns true when the store is open and usable. Otherwise `damage` says why the file is not a
  // readable store, or stays empty when the file could not be opened for another reason.
  bool tryOpen(std::string& damage) {
    PathLook look = lookAt(path_, sqlite3_vfs_find(StoreFileSystem()));
    if (look.kind == PathLook::Kind::unreachable || look.kind == PathLook::Kind::notAStore) {
      openError_ = look.reason;
      if (look.kind == PathLook::Kind::notAStore) damage = look.reason;
      return false;
    }
    int rc = sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                             StoreFileSystem());
    if (rc != SQLITE_OK) {
      openError_ = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
      if (isDamage(rc)) damage = openError_;
      close();
      return false;
    }
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    // A connection is closed only when its file was replaced or found damaged: closing must then
    // leave the files at the path alone, where the journal may already be a new store's.
    sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    // In place of SQLite's own copying back of the log (see keepLogShort).
    logFrames_ = 0;
    upkeepAt_ = kLogBound;
    sqlite3_wal_hook(db_, &SettingsStore::afterCommit, this);
    // A log that starts again is cut back to what the bound holds of the store's 4 KiB pages, so that
    // the file a long log left behind gives its space back. No sync: what lies past the new log's
    // frames is never read as a part of it.
    sqlite3_exec(db_, ("PRAGMA journal_size_limit=" + std::to_string(32 + kLogBound * (4096 + 24))).c_str(), nullptr,
                 nullptr, nullptr);
    // Taken before the checks: a change made while they run, the switch to the journal included, is
    // judged at the next operation.
    std::optional<FileState> before = fileState();
    // The file is judged before anything in it changes, so that one that is not ours is kept as found.
    rc = judgeStore(db_, damage);
    if (rc != SQLITE_OK) {
      openError_ = damage.empty() ? sqlite3_errmsg(db_) : damage;
      close();
      return false;
    }
    // A file with nothing in it yet becomes a store here: it is laid out without a sync of its own, and
    // made durable by one sync of the file before anything is written to it. Its log, new as well, is
    // made durable with its folder by the first commit's sync.
    bool making = isEmpty(db_);
    // A store that cannot switch its journal (a read-only file) is still read as it is.
    for (const char* sql :
         {making ? "PRAGMA synchronous=OFF" : "PRAGMA synchronous=FULL", "PRAGMA journal_mode=WAL", kCreateTable}) {
      rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
      if (isDamage(rc)) {
        damage = sqlite3_errmsg(db_);
        close();
        return false;
      }
    }
    if (rc == SQLITE_OK && making && (rc = syncMainFile(db_)) != SQLITE_OK) {
      openError_ = std::string("could not sync the new store: ") + sqlite3_errstr(rc);
      close();
      return false;
    }
    if (rc == SQLITE_OK && making) rc = sqlite3_exec(db_, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
      // A store without its table that is busy or read-only now is not damaged; a later object opens it again.
      openError_ = sqlite3_errmsg(db_);
      close();
      return false;
    }
    rc = prepare("SELECT value FROM settings WHERE key = ?1", &select_);
    if (rc == SQLITE_OK)
      rc = prepare(
          "INSERT INTO settings(key, value) VALUES(?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
          &upsert_);
    if (rc == SQLITE_OK) rc = prepare("DELETE FROM settings WHERE key = ?1", &remove_);
    if (rc != SQLITE_OK) {
      openError_ = sqlite3_errmsg(db_);
      if (isDamage(rc)) damage = openError_;
      close();
      return false;
    }
    judged_ = before.value_or(FileState{});
    return true;
  }

  static int afterCommit(void* self, sqlite3*, const char*, int frames) {
    static_cast<SettingsStore*>(self)->logFrames_ = frames;
    return SQLITE_OK;
  }

  // Keeps the log short. SQLite appends each commit to the log, and the first process to open the
  // store rebuilds its index of the log by reading all of it; the index forgets what was copied back
  // into the file, so that only a write in the process that copied the log back starts it again from
  // its beginning. After a commit that leaves the log at its bound, the store copies the log back
  // (when no reader of another process still needs it) and writes the file's user_version as it is,
  // which starts the log again with that one frame: a header that is synced once here, so that the
  // commits that follow, in this process or the next, append to it with one sync each. Both are
  // SQLite's own crash-safe steps. Nothing here fails an operation: a log that cannot be copied back
  // or started again now is tried again when it has grown by the bound once more.
  void keepLogShort() {
    if (db_ == nullptr || depth_ > 0 || logFrames_ < upkeepAt_) return;
    int log = 0, copied = 0;
    int rc = sqlite3_wal_checkpoint_v2(db_, "main", SQLITE_CHECKPOINT_PASSIVE, &log, &copied);
    if (rc == SQLITE_OK && log == copied) {
      // Waits for no other writer: the next commit tries again.
      sqlite3_busy_timeout(db_, 0);
      std::string version;
      rc = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
      if (rc == SQLITE_OK) rc = firstValue(db_, "PRAGMA user_version", version);
      if (rc == SQLITE_OK) {
        std::string sql = "PRAGMA user_version=" + std::to_string(std::strtoll(version.c_str(), nullptr, 10));
        rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
      }
      if (rc == SQLITE_OK) rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
      if (rc != SQLITE_OK && !sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    }
    upkeepAt_ = logFrames_ + kLogBound;
    keepFileState();
  }

  int prepare(const char* sql, sqlite3_stmt** statement) {
    return sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, statement, nullptr);
  }

  // Moves the damaged file aside, keeping it for diagnosis, and opens a fresh store in its place.
  void recover(const std::string& why) {
    close();
    std::string aside = path_ + ".damaged-" + utcStamp();
    for (int n = 2; exists(aside); ++n) aside = path_ + ".damaged-" + utcStamp() + "-" + std::to_string(n);
    bool kept = ::rename(path_.c_str(), aside.c_str()) == 0;
    if (!kept) {
      std::string cause = std::strerror(errno);
      openError_ = notMovedAside(why, cause);
      // Every object of the suite meets the file again; one line says it for the process.
      if (unmoved_ != openError_)
        NSLog("NSUserDefaults: %@ is not a readable store (%@) and could not be moved aside (%@)", path_, why, cause);
      unmoved_ = openError_;
      return;
    }
    unmoved_.clear();
    // A stale journal next to the fresh file would be replayed into it; the journal stays with its file.
    if (exists(path_ + "-wal")) ::rename((path_ + "-wal").c_str(), (aside + "-wal").c_str());
    // The index is rebuilt from the journal; one that is not a file is kept with the rest.
    if (notAFile(path_ + "-shm"))
      ::rename((path_ + "-shm").c_str(), (aside + "-shm").c_str());
    else
      ::unlink((path_ + "-shm").c_str());
    NSLog("NSUserDefaults: %@ is not a readable store (%@); kept it as %@ and started an empty store", path_, why,
          aside);
    std::string ignored;
    tryOpen(ignored);
  }

  void close() {
    for (sqlite3_stmt** statement : {&select_, &upsert_, &remove_}) {
      sqlite3_finalize(*statement);
      *statement = nullptr;
    }
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = nullptr;
  }

  const std::string path_;
  const Mode mode_;
  std::recursive_mutex mutex_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* select_ = nullptr;
  sqlite3_stmt* upsert_ = nullptr;
  sqlite3_stmt* remove_ = nullptr;
  std::string openError_;
  std::string unmoved_;                 // why the file could not be moved aside, as last logged
  FileState judged_;                    // the main file as last judged or written by the store
  int depth_ = 0;                       // transactions under way, the outer one included
  int logFrames_ = 0;                   // the frames in the log after this connection's last commit
  int upkeepAt_ = kLogBound;            // the length of the log at which keepLogShort next copies it back
  std::optional<std::string> failure_;  // why the transaction under way can no longer commit
};

namespace {

std::shared_ptr<SettingsStore> storeForPath(const std::string& path) {
  static std::mutex mutex;
  static auto* stores = new std::map<std::string, std::shared_ptr<SettingsStore>>();  // lives for the process
  std::shared_ptr<SettingsStore> store;
  {
    std::lock_guard lock(mutex);
    auto& slot = (*stores)[path];
    if (!slot) slot = std::make_shared<SettingsStore>(path, SettingsStore::Mode::use);
    store = slot;
  }
  store->refresh();
  return store;
}

std::string suitePath(std::string_view suiteName) {
  std::string name(suiteName.empty() ? "standard" : suiteName);
  for (char& c : name)
    if (c == '/' || c == '\0') c = '_';
  return NSApplicationContainerPath() + "/Library/Preferences/" + name + ".sqlite";
}

}  // namespace

NSUserDefaults::NSUserDefaults(std::string_view suiteName) : store_(storeForPath(suitePath(suiteName))) {}

NSUserDefaults::NSUserDefaults(std::shared_ptr<SettingsStore> store) : store_(std::move(store)) {}

NSUserDefaults::~NSUserDefaults() = default;

std::optional<std::string> NSUserDefaults::stringForKey(std::string_view key) const {
  StoredValue value = store_->read(key);
  if (const auto* s = std::get_if<std::string>(&value)) return *s;
  if (const auto* n = std::get_if<int64_t>(&value)) return std::to_string(*n);
  return std::nullopt;
}

int64_t NSUserDefaults::integerForKey(std::string_view key) const {
  StoredValue value = store_->read(key);
  if (const auto* n = std::get_if<int64_t>(&value)) return *n;
  if (const auto* s = std::get_if<std::string>(&value)) return std::strtoll(s->c_str(), nullptr, 10);
  return 0;
}

void NSUserDefaults::setObject(const std::optional<std::string>& value, std::string_view key) {
  store_->write(key, value ? StoredValue(*value) : StoredValue());
}

void NSUserDefaults::setInteger(int64_t value, std::string_view key) { store_->write(key, value); }

void NSUserDefaults::removeObjectForKey(std::string_view key) { store_->write(key, std::monostate{}); }

bool NSUserDefaults::synchronize() { return true; }

void NSUserDefaults::performTransaction(const std::function<void()>& body) { store_->transaction(body); }

const std::string& NSUserDefaults::storePath() const { return store_->path(); }

SuiteInspection NSUserDefaults::inspectSuite(std::string_view suiteName) {
  SuiteInspection inspection;
  inspection.path = suitePath(suiteName);
  // Damaged is what an open for use sets aside: the file is not a store and its name can be moved.
  auto damaged = [&](const std::string& why) {
    std::optional<std::string> stuck = cannotMoveAside(inspection.path);
    inspection.state = stuck ? SuiteInspection::State::unopenable : SuiteInspection::State::damaged;
    inspection.reason = stuck ? notMovedAside(why, *stuck) : why;
    return std::move(inspection);
  };
  PathLook look = lookAt(inspection.path, sqlite3_vfs_find(StoreFileSystem()));
  switch (look.kind) {
    case PathLook::Kind::absent:
      return inspection;
    case PathLook::Kind::unreachable:
      inspection.state = SuiteInspection::State::unopenable;
      inspection.reason = look.reason;
      return inspection;
    case PathLook::Kind::notAStore:
      return damaged(look.reason);
    case PathLook::Kind::file:
      break;
  }
  inspection.state = SuiteInspection::State::unopenable;
  auto store = std::make_shared<SettingsStore>(inspection.path, SettingsStore::Mode::inspect);
  std::string damage;
  if (store->inspect(damage, inspection.reason) != SQLITE_OK) {
    if (!damage.empty()) return damaged(damage);
    return inspection;
  }
  inspection.state = SuiteInspection::State::readable;
  inspection.defaults.reset(new NSUserDefaults(std::move(store)));
  return inspection;
}
