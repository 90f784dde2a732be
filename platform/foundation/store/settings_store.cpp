#include "platform/foundation/store/settings_store.h"

#include <glib.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "platform/foundation/ns_exception.h"
#include "platform/foundation/ns_log.h"
#include "platform/foundation/ns_path_utilities.h"
#include "platform/foundation/store/store_check.h"
#include "platform/foundation/store/store_file_system.h"
#include "platform/foundation/store/store_recovery.h"

namespace {

// The value in the first column of the row `statement` stands on.
StoredValue storedValue(sqlite3_stmt* statement) {
  switch (sqlite3_column_type(statement, 0)) {
    case SQLITE_INTEGER:
      return static_cast<int64_t>(sqlite3_column_int64(statement, 0));
    case SQLITE_FLOAT: {
      // A real out of the integer range saturates; converting it would be undefined.
      double d = sqlite3_column_double(statement, 0);
      if (std::isnan(d)) d = 0;
      return d >= 0x1p63   ? std::numeric_limits<int64_t>::max()
             : d < -0x1p63 ? std::numeric_limits<int64_t>::min()
                           : static_cast<int64_t>(d);
    }
    case SQLITE_TEXT:
      return std::string(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)),
                         static_cast<size_t>(sqlite3_column_bytes(statement, 0)));
    default:
      return {};
  }
}

// Binds `key` and `value` (nothing binds no value) to the first two parameters of `statement`.
void bindKeyValue(sqlite3_stmt* statement, std::string_view key, const StoredValue& value) {
  sqlite3_reset(statement);
  sqlite3_bind_text(statement, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
  if (const auto* n = std::get_if<int64_t>(&value)) sqlite3_bind_int64(statement, 2, *n);
  if (const auto* s = std::get_if<std::string>(&value))
    sqlite3_bind_text(statement, 2, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
}

StoredValue storedValue(const std::variant<int64_t, std::string>& carried) {
  return std::visit([](const auto& value) { return StoredValue(value); }, carried);
}

// Writes each of `keys` through `statement`, an insert or an upsert; SQLite's result code.
int writeAll(sqlite3_stmt* statement, const store::CarriedKeys& keys) {
  for (const auto& [key, value] : keys) {
    bindKeyValue(statement, key, storedValue(value));
    int rc = sqlite3_step(statement);
    sqlite3_reset(statement);
    if (rc != SQLITE_DONE) return rc;
  }
  return SQLITE_OK;
}

}  // namespace

int SettingsStore::busyTimeoutMs() {
  static const int ms = [] {
    const char* given = std::getenv(kBusyTimeoutVariable);
    gint64 value = 0;
    return given && g_ascii_string_to_signed(given, 10, 1, G_MAXINT, &value, nullptr) ? static_cast<int>(value)
                                                                                      : kBusyTimeoutMs;
  }();
  return ms;
}

void SettingsStore::refresh() {
  std::lock_guard lock(mutex_);
  if (db() == nullptr) {
    open();
    return;
  }
  revalidate();
}

Status SettingsStore::inspect() {
  std::lock_guard lock(mutex_);
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path_.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX, StoreFileSystem());
  db_.reset(raw);
  Status found;
  if (rc == SQLITE_OK) {
    sqlite3_busy_timeout(db(), busyTimeoutMs());
    // Only a writer's last connection folds the journal into the file and removes it.
    sqlite3_db_config(db(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    found = store::checkFile(db());
  } else {
    found = store::failure(rc, db() ? sqlite3_errmsg(db()) : sqlite3_errstr(rc));
  }
  if (!found.ok()) close();
  return found;
}

int SettingsStore::holdCarried(const store::CarriedKeys& keys) {
  std::lock_guard lock(mutex_);
  sqlite3* raw = nullptr;
  int rc =
      sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  db_.reset(raw);
  SqliteStatement insert;
  if (rc == SQLITE_OK) rc = sqlite3_exec(db(), store::kCreateTable, nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) rc = PrepareStatement(db(), "INSERT INTO settings(key, value) VALUES(?1, ?2)", insert);
  if (rc == SQLITE_OK) rc = writeAll(insert.get(), keys);
  insert.reset();
  if (rc != SQLITE_OK) close();
  return rc;
}

StoredValue SettingsStore::read(std::string_view key) {
  std::lock_guard lock(mutex_);
  revalidate();
  auto what = [&] { return "could not read '" + std::string(key) + "' from " + path_; };
  for (int attempt = 0;; ++attempt) {
    checkTransaction();
    if (db() == nullptr) throw NSException(NSInternalInconsistencyException, what() + ": " + openError_);
    if (!select_) {
      // Only an inspection meets a file without the table, an empty store; a writer may make it later.
      int rc = prepare("SELECT value FROM settings WHERE key = ?1", select_);
      if (rc != SQLITE_OK) {
        std::string error = sqlite3_errmsg(db());
        if (rc == SQLITE_ERROR && sqlite3_table_column_metadata(db(), "main", "settings", nullptr, nullptr, nullptr,
                                                                nullptr, nullptr, nullptr) == SQLITE_ERROR)
          return {};
        fail(what() + ": " + error);
      }
    }
    sqlite3_reset(select_.get());
    sqlite3_bind_text(select_.get(), 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    int rc = sqlite3_step(select_.get());
    StoredValue value;
    if (rc == SQLITE_ROW) {
      value = storedValue(select_.get());
      rc = SQLITE_DONE;
    }
    std::string error = sqlite3_errmsg(db());
    sqlite3_reset(select_.get());
    if (rc == SQLITE_DONE) return value;
    if (store::isDamage(rc) && attempt == 0 && mode_ == Mode::use) {
      recover(error);
      if (depth_ > 0) failTransaction(what() + ": " + error);
      continue;
    }
    fail(what() + ": " + error);
  }
}

void SettingsStore::write(std::string_view key, const StoredValue& value) {
  std::lock_guard lock(mutex_);
  revalidate();
  auto what = [&] { return "could not write '" + std::string(key) + "' to " + path_; };
  // An inspection's file is never written: SQLite is not even asked, so it takes no lock.
  if (mode_ == Mode::inspect)
    throw NSException(NSInternalInconsistencyException, what() + ": " + sqlite3_errstr(SQLITE_READONLY));
  for (int attempt = 0;; ++attempt) {
    checkTransaction();
    if (db() == nullptr) throw NSException(NSInternalInconsistencyException, what() + ": " + openError_);
    sqlite3_stmt* statement = std::holds_alternative<std::monostate>(value) ? remove_.get() : upsert_.get();
    bindKeyValue(statement, key, value);
    int rc = sqlite3_step(statement);
    std::string error = sqlite3_errmsg(db());
    sqlite3_reset(statement);
    if (rc == SQLITE_DONE) {
      keepFileState();
      if (depth_ == 0) keepLogShort();
      return;
    }
    if (store::isDamage(rc) && attempt == 0) {
      recover(error);
      if (depth_ > 0) failTransaction(what() + ": " + error);
      continue;
    }
    fail(what() + ": " + error);
  }
}

void SettingsStore::transaction(const std::function<void()>& body) {
  std::lock_guard lock(mutex_);
  if (depth_ > 0) {
    nestedTransaction(body);
    return;
  }
  revalidate();
  auto what = [&] { return "could not begin a transaction on " + path_; };
  for (int attempt = 0;; ++attempt) {
    if (db() == nullptr) throw NSException(NSInternalInconsistencyException, what() + ": " + openError_);
    // A store that can only be read gets a plain read transaction: its reads see one state of the file.
    bool readOnly = mode_ == Mode::inspect || sqlite3_db_readonly(db(), "main") == 1;
    int rc = sqlite3_exec(db(), readOnly ? "BEGIN" : "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) break;
    std::string error = sqlite3_errmsg(db());
    if (store::isDamage(rc) && attempt == 0 && mode_ == Mode::use) {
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

void SettingsStore::nestedTransaction(const std::function<void()>& body) {
  checkTransaction();
  if (sqlite3_exec(db(), "SAVEPOINT nested", nullptr, nullptr, nullptr) != SQLITE_OK)
    fail("could not begin a transaction inside another on " + path_ + ": " + sqlite3_errmsg(db()));
  ++depth_;
  try {
    body();
  } catch (...) {
    --depth_;
    if (!failure_ && (sqlite3_exec(db(), "ROLLBACK TO nested", nullptr, nullptr, nullptr) != SQLITE_OK ||
                      sqlite3_exec(db(), "RELEASE nested", nullptr, nullptr, nullptr) != SQLITE_OK))
      failure_ = "could not undo a transaction inside another on " + path_ + ": " + sqlite3_errmsg(db()) +
                 "; the transaction did not happen and nothing it wrote was kept";
    throw;
  }
  --depth_;
  if (!failure_ && sqlite3_exec(db(), "RELEASE nested", nullptr, nullptr, nullptr) != SQLITE_OK)
    fail("could not end a transaction inside another on " + path_ + ": " + sqlite3_errmsg(db()));
  checkTransaction();
}

void SettingsStore::endTransaction(bool commit) {
  depth_ = 0;
  std::optional<std::string> failure = std::move(failure_);
  failure_.reset();
  if (commit && !failure && db() != nullptr) {
    if (sqlite3_exec(db(), "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK) {
      keepFileState();
      keepLogShort();
      return;
    }
    failure =
        "could not commit a transaction to " + path_ + ": " + sqlite3_errmsg(db()) + "; nothing it wrote was kept";
  }
  if (db() != nullptr && !sqlite3_get_autocommit(db())) sqlite3_exec(db(), "ROLLBACK", nullptr, nullptr, nullptr);
  if (commit) throw NSException(NSInternalInconsistencyException, *failure);
}

void SettingsStore::checkTransaction() {
  if (depth_ > 0 && !failure_ && db() != nullptr && sqlite3_get_autocommit(db()))
    failure_ = "the transaction on " + path_ + " was rolled back; nothing it wrote was kept";
  if (depth_ > 0 && failure_) throw NSException(NSInternalInconsistencyException, *failure_);
}

void SettingsStore::fail(const std::string& reason) {
  if (depth_ > 0 && db() != nullptr && sqlite3_get_autocommit(db())) failTransaction(reason);
  throw NSException(NSInternalInconsistencyException, reason);
}

void SettingsStore::failTransaction(const std::string& reason) {
  failure_ = reason + "; the transaction did not happen and nothing it wrote was kept";
  throw NSException(NSInternalInconsistencyException, *failure_);
}

std::optional<SettingsStore::FileState> SettingsStore::fileState() const {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) return std::nullopt;
  return FileState{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

void SettingsStore::revalidate() {
  if (db() == nullptr || depth_ > 0 || mode_ == Mode::inspect) return;
  std::optional<FileState> now = fileState();
  if (!now || now->device != checked_.device || now->inode != checked_.inode) {
    close();
    open();
    return;
  }
  if (*now == checked_) return;
  sqlite3_db_release_memory(db());
  if (Status found = store::checkFile(db()); !found.ok()) {
    if (store::isDamaged(found)) recover(found.message());
    return;  // a file busy at the moment is checked at the next operation
  }
  checked_ = *now;
}

void SettingsStore::keepFileState() {
  if (std::optional<FileState> now = fileState(); now && now->device == checked_.device && now->inode == checked_.inode)
    checked_ = *now;
}

void SettingsStore::open() {
  openError_.clear();
  size_t slash = path_.find_last_of('/');
  if (Status made = NSCreateDirectoryPath(path_.substr(0, slash)); !made.ok()) return void(openError_ = made.message());
  for (int attempt = 0; attempt < 2; ++attempt) {
    Status opened = tryOpen();
    if (opened.ok()) return;
    if (!store::isDamaged(opened)) return;  // cannot be opened at all: reads and writes raise
    recover(opened.message());
    if (db() != nullptr) return;
  }
}

Status SettingsStore::tryOpen() {
  Status opened = openConnection();
  if (!opened.ok()) {
    close();
    return opened;
  }
  // Taken before the checks: a change made while they run, the switch to the journal included, is
  // checked at the next operation.
  std::optional<FileState> before = fileState();
  opened = layOut();
  if (opened.ok()) opened = prepareStatements();
  if (!opened.ok()) {
    close();
    return opened;
  }
  checked_ = before.value_or(FileState{});
  return Status::OK();
}

Status SettingsStore::openConnection() {
  store::PathLook look = store::lookAt(path_, sqlite3_vfs_find(StoreFileSystem()));
  if (look.kind == store::PathLook::Kind::unreachable || look.kind == store::PathLook::Kind::notAStore) {
    openError_ = look.reason;
    return look.kind == store::PathLook::Kind::notAStore ? store::damaged(look.reason) : Status::Error(look.reason);
  }
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path_.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           StoreFileSystem());
  db_.reset(raw);
  if (rc != SQLITE_OK) {
    openError_ = db() ? sqlite3_errmsg(db()) : sqlite3_errstr(rc);
    return store::failure(rc, openError_);
  }
  sqlite3_busy_timeout(db(), busyTimeoutMs());
  // A connection is closed only when its file was replaced or found damaged: closing must then
  // leave the files at the path alone, where the journal may already be a new store's.
  sqlite3_db_config(db(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  // In place of SQLite's own copying back of the log (see keepLogShort).
  logFrames_ = 0;
  upkeepAt_ = kLogBound;
  sqlite3_wal_hook(db(), &SettingsStore::afterCommit, this);
  // A log that starts again is cut back to what the bound holds of the store's 4 KiB pages, so that
  // the file a long log left behind gives its space back. No sync: what lies past the new log's
  // frames is never read as a part of it.
  sqlite3_exec(db(), ("PRAGMA journal_size_limit=" + std::to_string(32 + kLogBound * (4096 + 24))).c_str(), nullptr,
               nullptr, nullptr);
  return Status::OK();
}

Status SettingsStore::layOut() {
  if (Status found = store::checkFile(db()); !found.ok()) {
    openError_ = found.message();
    return found;
  }
  // A file with nothing in it yet becomes a store here: it is laid out without a sync of its own, and
  // made durable by one sync of the file before anything is written to it. Its log, new as well, is
  // made durable with its folder by the first commit's sync.
  bool making = store::isEmpty(db());
  int rc = SQLITE_OK;
  // A store that cannot switch its journal (a read-only file) is still read as it is.
  for (const char* sql : {making ? "PRAGMA synchronous=OFF" : "PRAGMA synchronous=FULL", "PRAGMA journal_mode=WAL",
                          store::kCreateTable}) {
    rc = sqlite3_exec(db(), sql, nullptr, nullptr, nullptr);
    if (store::isDamage(rc)) return store::damaged(sqlite3_errmsg(db()));
  }
  if (rc == SQLITE_OK && making && (rc = store::syncMainFile(db())) != SQLITE_OK) {
    openError_ = std::string("could not sync the new store: ") + sqlite3_errstr(rc);
    return Status::Error(openError_);
  }
  if (rc == SQLITE_OK && making) rc = sqlite3_exec(db(), "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    // A store without its table that is busy or read-only now is not damaged; a later object opens it again.
    openError_ = sqlite3_errmsg(db());
    return Status::Error(openError_);
  }
  return Status::OK();
}

Status SettingsStore::prepareStatements() {
  int rc = prepare("SELECT value FROM settings WHERE key = ?1", select_);
  if (rc == SQLITE_OK)
    rc =
        prepare("INSERT INTO settings(key, value) VALUES(?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                upsert_);
  if (rc == SQLITE_OK) rc = prepare("DELETE FROM settings WHERE key = ?1", remove_);
  if (rc != SQLITE_OK) {
    openError_ = sqlite3_errmsg(db());
    return store::failure(rc, openError_);
  }
  return Status::OK();
}

int SettingsStore::afterCommit(void* self, sqlite3*, const char*, int frames) {
  static_cast<SettingsStore*>(self)->logFrames_ = frames;
  return SQLITE_OK;
}

void SettingsStore::keepLogShort() {
  if (db() == nullptr || depth_ > 0 || logFrames_ < upkeepAt_) return;
  int log = 0, copied = 0;
  int rc = sqlite3_wal_checkpoint_v2(db(), "main", SQLITE_CHECKPOINT_PASSIVE, &log, &copied);
  if (rc == SQLITE_OK && log == copied) {
    // Waits for no other writer: the next commit tries again.
    sqlite3_busy_timeout(db(), 0);
    std::string version;
    rc = sqlite3_exec(db(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) rc = store::firstValue(db(), "PRAGMA user_version", version);
    if (rc == SQLITE_OK) {
      std::string sql = "PRAGMA user_version=" + std::to_string(std::strtoll(version.c_str(), nullptr, 10));
      rc = sqlite3_exec(db(), sql.c_str(), nullptr, nullptr, nullptr);
    }
    if (rc == SQLITE_OK) rc = sqlite3_exec(db(), "COMMIT", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK && !sqlite3_get_autocommit(db())) sqlite3_exec(db(), "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_busy_timeout(db(), busyTimeoutMs());
  }
  upkeepAt_ = logFrames_ + kLogBound;
  keepFileState();
}

int SettingsStore::prepare(const char* sql, SqliteStatement& statement) {
  return PrepareStatement(db(), sql, statement, SQLITE_PREPARE_PERSISTENT);
}

void SettingsStore::recover(const std::string& why) {
  close();
  // Read where the file is, before it moves: its journal, which holds its last commits, is read with it.
  // A file that stays, as every object of the suite meets it again, is not read each time.
  Status movable = store::canMoveAside(path_);
  Result<store::CarriedKeys> carried = movable.ok() ? store::salvage(path_) : Result<store::CarriedKeys>(movable);
  Result<std::string> aside = store::setAside(path_);
  if (!aside.ok()) {
    const std::string& cause = aside.status().message();
    openError_ = store::notMovedAside(why, cause);
    // Every object of the suite meets the file again; one line says it for the process.
    if (unmoved_ != openError_)
      NSLog("NSUserDefaults: %@ is not a readable store (%@) and could not be moved aside (%@)", path_, why, cause);
    unmoved_ = openError_;
    return;
  }
  unmoved_.clear();
  // A fresh store that cannot be opened leaves db() null: its reads and writes raise.
  static_cast<void>(tryOpen());
  size_t kept = carried.ok() ? carryOver(*carried) : 0;
  if (kept > 0)
    NSLog(
        "NSUserDefaults: %@ is not a readable store (%@); kept it as %@ and started a store with its %@ keys that "
        "could still be read",
        path_, why, *aside, std::to_string(kept));
  else
    NSLog("NSUserDefaults: %@ is not a readable store (%@); kept it as %@ and started an empty store", path_, why,
          *aside);
}

size_t SettingsStore::carryOver(const store::CarriedKeys& keys) {
  if (db() == nullptr || keys.empty()) return 0;
  int rc = sqlite3_exec(db(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) rc = writeAll(upsert_.get(), keys);
  if (rc == SQLITE_OK) rc = sqlite3_exec(db(), "COMMIT", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK && !sqlite3_get_autocommit(db())) sqlite3_exec(db(), "ROLLBACK", nullptr, nullptr, nullptr);
  keepFileState();
  return rc == SQLITE_OK ? keys.size() : 0;
}

void SettingsStore::close() {
  select_.reset();
  upsert_.reset();
  remove_.reset();
  db_.reset();
}
