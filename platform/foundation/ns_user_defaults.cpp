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

namespace {

using StoredValue = std::variant<std::monostate, int64_t, std::string>;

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

// `text` in upper or lower case, ASCII letters only, as SQL's upper() and lower() change it.
std::string asciiCase(std::string text, bool upper) {
  for (char& c : text) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The store's file system: SQLite's own, except for one thing. SQLite syncs a journal's folder at the
// first sync of every journal it opens with "create", made now or long ago. The store's journal stays
// beside it from one process to the next, so every counted start paid a second sync for a folder entry
// that was made durable when the journal was first written. A journal that has been written (it holds
// at least its header, which its first commit wrote and synced, folder included) is opened without
// "create"; a new one still has its folder synced. Wraps the file system that is the default when the
// first store opens.
int openStoreFile(sqlite3_vfs* self, const char* name, sqlite3_file* file, int flags, int* outFlags) {
  auto* base = static_cast<sqlite3_vfs*>(self->pAppData);
  constexpr off_t kJournalHeader = 32;
  struct stat st {};
  if (name != nullptr && (flags & SQLITE_OPEN_WAL) && (flags & SQLITE_OPEN_CREATE) && ::stat(name, &st) == 0 &&
      S_ISREG(st.st_mode) && st.st_size >= kJournalHeader) {
    int rc = base->xOpen(base, name, file, flags & ~SQLITE_OPEN_CREATE, outFlags);
    if (rc == SQLITE_OK) return rc;  // removed in between: made anew below
  }
  return base->xOpen(base, name, file, flags, outFlags);
}

const char* storeFileSystem() {
  static sqlite3_vfs vfs;
  static std::once_flag registered;
  std::call_once(registered, [] {
    sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
    vfs = *base;
    vfs.pNext = nullptr;
    vfs.zName = "tavrel-store";
    vfs.pAppData = base;
    vfs.xOpen = openStoreFile;
    sqlite3_vfs_register(&vfs, 0);
  });
  return vfs.zName;
}

}  // namespace

// One open database of one suite, shared by every NSUserDefaults object of that suite in the process.
// The mutex guards the connection and its prepared statements.
class SettingsStore {
 public:
  explicit SettingsStore(std::string path) : path_(std::move(path)) {}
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

  StoredValue read(std::string_view key) {
    std::lock_guard lock(mutex_);
    revalidate();
    for (int attempt = 0;; ++attempt) {
      if (db_ == nullptr)
        throw NSException(NSInternalInconsistencyException,
                          "could not read '" + std::string(key) + "' from " + path_ + ": " + openError_);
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
      if (isDamage(rc) && attempt == 0) {
        recover(error);
        continue;
      }
      throw NSException(NSInternalInconsistencyException,
                        "could not read '" + std::string(key) + "' from " + path_ + ": " + error);
    }
  }

  // Writes `value` under `key` (nothing removes it) in one durable transaction.
  void write(std::string_view key, const StoredValue& value) {
    std::lock_guard lock(mutex_);
    revalidate();
    for (int attempt = 0;; ++attempt) {
      if (db_ == nullptr)
        throw NSException(NSInternalInconsistencyException,
                          "could not write '" + std::string(key) + "' to " + path_ + ": " + openError_);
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
        return;
      }
      if (isDamage(rc) && attempt == 0) {
        recover(error);
        continue;
      }
      throw NSException(NSInternalInconsistencyException,
                        "could not write '" + std::string(key) + "' to " + path_ + ": " + error);
    }
  }

 private:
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
  void revalidate() {
    if (db_ == nullptr) return;
    std::optional<FileState> now = fileState();
    if (!now || now->device != judged_.device || now->inode != judged_.inode) {
      close();
      open();
      return;
    }
    if (*now == judged_) return;
    sqlite3_db_release_memory(db_);
    std::string damage;
    int rc = judge(damage);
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
    NSCreateDirectoryPath(path_.substr(0, slash));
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
    // Made here, not by SQLite, so the file is readable by its user only.
    int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
    int rc = sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                             storeFileSystem());
    if (rc != SQLITE_OK) {
      openError_ = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
      if (isDamage(rc)) damage = openError_;
      close();
      return false;
    }
    sqlite3_busy_timeout(db_, 5000);
    // A connection is closed only when its file was replaced or found damaged: closing must then
    // leave the files at the path alone, where the journal may already be a new store's.
    sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    // Taken before the checks: a change made while they run, the switch to the journal included, is
    // judged at the next operation.
    std::optional<FileState> before = fileState();
    // The file is judged before anything in it changes, so that one that is not ours is kept as found.
    rc = judge(damage);
    if (rc != SQLITE_OK) {
      openError_ = damage.empty() ? sqlite3_errmsg(db_) : damage;
      close();
      return false;
    }
    // A store that cannot switch its journal (a read-only file) is still read as it is.
    for (const char* sql : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL",
                            "CREATE TABLE IF NOT EXISTS settings(key TEXT PRIMARY KEY NOT NULL, value)"}) {
      rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
      if (isDamage(rc)) {
        damage = sqlite3_errmsg(db_);
        close();
        return false;
      }
    }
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
      // A database whose "settings" table has another shape is not a store of ours.
      openError_ = sqlite3_errmsg(db_);
      damage = isDamage(rc) || (rc & 0xff) == SQLITE_ERROR ? openError_ : "";
      close();
      return false;
    }
    judged_ = before.value_or(FileState{});
    return true;
  }

  // True when the file's header names a write format newer than this SQLite's (byte 18 above 2): SQLite
  // then only reads the file, so no start could ever be counted in it.
  bool newerWriteFormat() const {
    unsigned char header[19];
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool newer = ::pread(fd, header, sizeof header, 0) == static_cast<ssize_t>(sizeof header) && header[18] > 2;
    ::close(fd);
    return newer;
  }

  // Looks at the open file as it is now. SQLITE_OK when it is a sound store of ours or empty; with
  // `damage` set when it is not a readable store; another code when it cannot be read at the moment.
  int judge(std::string& damage) {
    std::string check;
    // Not quick_check: only the full check finds an index out of step with its table, through which a
    // key would be found with a value that the table no longer holds under that key.
    int rc = firstValue("PRAGMA integrity_check", check);
    if (rc == SQLITE_OK && check != "ok") {
      damage = check;
      return SQLITE_CORRUPT;
    }
    if (rc == SQLITE_OK && newerWriteFormat()) {
      damage = "its header asks for a newer SQLite to write it";
      return SQLITE_CORRUPT;
    }
    std::optional<std::string> shape;
    if (rc == SQLITE_OK) rc = settingsShape(shape);
    if (rc == SQLITE_OK) {
      std::string foreign;
      rc = firstValue(
          "SELECT count(*) FROM sqlite_schema WHERE name = 'settings' COLLATE NOCASE AND NOT (type = "
          "'table' AND ?1 = 'key TEXT 1 1,value  0 0')",
          foreign, shape);
      if (rc == SQLITE_OK && foreign != "0") {
        damage = "its settings table is not settings(key TEXT PRIMARY KEY NOT NULL, value)";
        return SQLITE_CORRUPT;
      }
    }
    if (rc == SQLITE_OK) {
      // A store of ours holds its table and key index only; a trigger found in the file would run on every write.
      std::string others;
      rc = firstValue(
          "SELECT count(*) FROM sqlite_schema WHERE NOT (type = 'table' AND name = 'settings') AND "
          "NOT (type = 'index' AND name = 'sqlite_autoindex_settings_1')",
          others);
      if (rc == SQLITE_OK && others != "0") {
        damage = "it holds triggers, views, tables or indexes besides the settings table";
        return SQLITE_CORRUPT;
      }
    }
    // The statements above are fixed and the store is small, so a failure that is not of the moment (busy,
    // locked, I/O, permission, space) comes from the file: a header or schema that this SQLite cannot
    // read ("unsupported file format", "string or blob too big"), or sizes that make it ask for more
    // memory than there is.
    if (rc != SQLITE_OK && !isFaultOfTheMoment(rc)) damage = sqlite3_errmsg(db_);
    return rc;
  }

  // Runs `sql` and keeps the first column of its first row in `value`.
  int firstValue(const char* sql, std::string& value, const std::optional<std::string>& parameter = {}) {
    sqlite3_stmt* statement = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr);
    if (rc != SQLITE_OK) return rc;
    if (parameter)
      sqlite3_bind_text(statement, 1, parameter->data(), static_cast<int>(parameter->size()), SQLITE_TRANSIENT);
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

  // The columns of the settings table as "name TYPE notnull pk" joined by commas (names in lower case,
  // types in upper case, as SQL's lower() and upper() make them), or nothing when it has none. Read
  // with the plain pragma: the table-valued form, parsed inside a query, cost more than the whole check.
  int settingsShape(std::optional<std::string>& shape) {
    sqlite3_stmt* statement = nullptr;
    int rc = prepare("PRAGMA table_info('settings')", &statement);
    while (rc == SQLITE_OK && (rc = sqlite3_step(statement)) == SQLITE_ROW) {
      rc = SQLITE_OK;
      const char* parts[] = {reinterpret_cast<const char*>(sqlite3_column_text(statement, 1)),
                             reinterpret_cast<const char*>(sqlite3_column_text(statement, 2)),
                             reinterpret_cast<const char*>(sqlite3_column_text(statement, 3)),
                             reinterpret_cast<const char*>(sqlite3_column_text(statement, 5))};
      // A column with a part missing drops out of the list, as a null does from group_concat.
      if (!parts[0] || !parts[1] || !parts[2] || !parts[3]) continue;
      std::string column =
          asciiCase(parts[0], false) + ' ' + asciiCase(parts[1], true) + ' ' + parts[2] + ' ' + parts[3];
      shape = shape ? *shape + ',' + column : column;
    }
    if (rc == SQLITE_DONE) rc = SQLITE_OK;
    if (rc != SQLITE_OK && statement != nullptr) sqlite3_reset(statement);  // keeps the step's message
    sqlite3_finalize(statement);
    return rc;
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
    // A stale journal next to the fresh file would be replayed into it.
    if (exists(path_ + "-wal")) ::rename((path_ + "-wal").c_str(), (aside + "-wal").c_str());
    ::unlink((path_ + "-shm").c_str());
    if (kept)
      NSLog("NSUserDefaults: %@ is not a readable store (%@); kept it as %@ and started an empty store", path_, why,
            aside);
    else
      NSLog("NSUserDefaults: %@ is not a readable store (%@) and could not be moved aside (%@)", path_, why,
            std::string(std::strerror(errno)));
    std::string ignored;
    if (kept) tryOpen(ignored);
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
  std::mutex mutex_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* select_ = nullptr;
  sqlite3_stmt* upsert_ = nullptr;
  sqlite3_stmt* remove_ = nullptr;
  std::string openError_;
  FileState judged_;  // the main file as last judged or written by the store
};

namespace {

std::shared_ptr<SettingsStore> storeForPath(const std::string& path) {
  static std::mutex mutex;
  static auto* stores = new std::map<std::string, std::shared_ptr<SettingsStore>>();  // lives for the process
  std::shared_ptr<SettingsStore> store;
  {
    std::lock_guard lock(mutex);
    auto& slot = (*stores)[path];
    if (!slot) slot = std::make_shared<SettingsStore>(path);
    store = slot;
  }
  store->refresh();
  return store;
}

std::string suiteFileName(std::string_view suiteName) {
  std::string name(suiteName.empty() ? "standard" : suiteName);
  for (char& c : name)
    if (c == '/' || c == '\0') c = '_';
  return name + ".sqlite";
}

}  // namespace

NSUserDefaults::NSUserDefaults(std::string_view suiteName)
    : store_(storeForPath(NSApplicationContainerPath() + "/Library/Preferences/" + suiteFileName(suiteName))) {}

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

const std::string& NSUserDefaults::storePath() const { return store_->path(); }
