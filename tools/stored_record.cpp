#include "tools/stored_record.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <variant>

#include "bundle_update/js_bundle_update.h"
#include "platform/foundation/ns_path_utilities.h"
#include "platform/uikit/control_socket.h"

namespace device_tool {

namespace {

constexpr const char* kKeys[] = {"binaryVersion", "current", "old", "retry"};
// Long enough for a shell's write transaction to finish; the shell holds none for longer.
constexpr int kBusyTimeoutMs = 5000;

struct DatabaseCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StatementFinalizer {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Database = std::unique_ptr<sqlite3, DatabaseCloser>;
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// Opens the existing database at `path` (never creating it) with `flags`.
Database openDatabase(const std::string& path, int flags, std::string& error) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  Database db(raw);
  if (rc != SQLITE_OK) {
    error = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    return nullptr;
  }
  sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
  return db;
}

Statement prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) return nullptr;
  return Statement(raw);
}

bool exec(sqlite3* db, const char* sql, std::string& error) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK) return true;
  error = sqlite3_errmsg(db);
  return false;
}

// Whether the database has the settings table; nothing with `error` set when it cannot be read.
std::optional<bool> hasSettingsTable(sqlite3* db, std::string& error) {
  Statement s = prepare(db, "SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name = 'settings'");
  if (!s || sqlite3_step(s.get()) != SQLITE_ROW) {
    error = sqlite3_errmsg(db);
    return std::nullopt;
  }
  return sqlite3_column_int64(s.get(), 0) > 0;
}

using StoredValue = std::variant<std::monostate, int64_t, std::string>;

std::optional<std::string> asString(const StoredValue& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* n = std::get_if<int64_t>(&v)) return std::to_string(*n);
  return std::nullopt;
}

std::optional<int64_t> asInteger(const StoredValue& v) {
  if (const auto* n = std::get_if<int64_t>(&v)) return *n;
  if (const auto* s = std::get_if<std::string>(&v)) return std::strtoll(s->c_str(), nullptr, 10);
  return std::nullopt;
}

// Reads the record from an open database inside one read transaction; false with `error` set when
// the database is not a readable store.
bool readRecord(sqlite3* db, StoredRecord& record, std::string& error) {
  if (!exec(db, "BEGIN", error)) return false;
  struct Rollback {
    sqlite3* db;
    ~Rollback() { sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr); }
  } rollback{db};

  Statement check = prepare(db, "PRAGMA quick_check");
  if (!check || sqlite3_step(check.get()) != SQLITE_ROW) {
    error = sqlite3_errmsg(db);
    return false;
  }
  const unsigned char* verdict = sqlite3_column_text(check.get(), 0);
  if (!verdict || std::string(reinterpret_cast<const char*>(verdict)) != "ok") {
    error = verdict ? reinterpret_cast<const char*>(verdict) : "the integrity check gave no answer";
    return false;
  }
  std::optional<bool> table = hasSettingsTable(db, error);
  if (!table) return false;
  if (!*table) return true;  // an empty database: the shell makes its table and finds no record

  Statement select = prepare(db, "SELECT value FROM settings WHERE key = ?1");
  if (!select) {
    error = sqlite3_errmsg(db);
    return false;
  }
  StoredValue values[4];
  for (int i = 0; i < 4; ++i) {
    sqlite3_reset(select.get());
    sqlite3_bind_text(select.get(), 1, kKeys[i], -1, SQLITE_STATIC);
    int rc = sqlite3_step(select.get());
    if (rc == SQLITE_ROW) {
      // The same conversions as the shell's store: a real is read as its integer part.
      switch (sqlite3_column_type(select.get(), 0)) {
        case SQLITE_INTEGER:
          values[i] = static_cast<int64_t>(sqlite3_column_int64(select.get(), 0));
          break;
        case SQLITE_FLOAT:
          values[i] = static_cast<int64_t>(sqlite3_column_double(select.get(), 0));
          break;
        case SQLITE_TEXT:
          values[i] = std::string(reinterpret_cast<const char*>(sqlite3_column_text(select.get(), 0)),
                                  static_cast<size_t>(sqlite3_column_bytes(select.get(), 0)));
          break;
        default:
          break;
      }
    } else if (rc != SQLITE_DONE) {
      error = sqlite3_errmsg(db);
      return false;
    }
  }
  record.binaryVersion = asString(values[0]);
  record.current = asString(values[1]);
  record.old = asString(values[2]);
  record.retry = asInteger(values[3]);
  return true;
}

}  // namespace

std::string ShellBinaryVersion() {
  // The version the module reports to scripts is the one the selection compares with; it is an
  // instance method, and an instance made here touches no runtime.
  return JsBundleUpdate().getBinaryVersion();
}

std::string SettingsStorePath() {
  return NSApplicationContainerPath() + "/Library/Preferences/bundleSettings.sqlite";
}

StoredRecord ReadStoredRecord() {
  StoredRecord record;
  record.path = SettingsStorePath();
  struct stat st {};
  if (::lstat(record.path.c_str(), &st) != 0) {
    record.store = StoredRecord::Store::missing;
    return record;
  }
  std::string error;
  // A plain file name, not a URI: nothing in the container's path can change how it is opened.
  Database db = openDatabase(record.path, SQLITE_OPEN_READONLY, error);
  if (db && readRecord(db.get(), record, error)) {
    record.store = StoredRecord::Store::readable;
    return record;
  }
  StoredRecord unreadable;
  unreadable.store = StoredRecord::Store::unreadable;
  unreadable.path = record.path;
  unreadable.error = error;
  return unreadable;
}

std::optional<std::string> DeleteStoredRecord() {
  std::string path = SettingsStorePath();
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  std::string error;
  Database db = openDatabase(path, SQLITE_OPEN_READWRITE, error);
  if (!db) return error;
  std::optional<bool> table = hasSettingsTable(db.get(), error);
  if (!table) return error;
  if (!*table) return std::nullopt;
  // As durable as the shell's own writes; IMMEDIATE takes the write lock before anything is read.
  if (!exec(db.get(), "PRAGMA synchronous=FULL", error) || !exec(db.get(), "BEGIN IMMEDIATE", error)) return error;
  Statement remove = prepare(db.get(), "DELETE FROM settings WHERE key = ?1");
  if (!remove) error = sqlite3_errmsg(db.get());
  for (const char* key : kKeys) {
    if (!remove) break;
    sqlite3_reset(remove.get());
    sqlite3_bind_text(remove.get(), 1, key, -1, SQLITE_STATIC);
    if (sqlite3_step(remove.get()) != SQLITE_DONE) {
      error = sqlite3_errmsg(db.get());
      break;
    }
  }
  remove.reset();
  if (!error.empty() || !exec(db.get(), "COMMIT", error)) {
    sqlite3_exec(db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    return error;
  }
  return std::nullopt;
}

RunningShell FindRunningShell() {
  // /proc/locks names the holder of every lock; reading it takes no lock, so a shell that is just
  // starting never finds its instance lock taken by this look.
  struct stat st {};
  std::string lockPath = ControlSocketLockPath(NSApplicationContainerPath());
  if (::stat(lockPath.c_str(), &st) != 0) return {};
  std::ifstream locks("/proc/locks");
  if (!locks) return {false, std::nullopt};
  char wanted[64];
  std::snprintf(wanted, sizeof wanted, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  // Lines look like "1: FLOCK  ADVISORY  WRITE 4242 fe:00:10954098 0 EOF"; waiters have a "->".
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, file;
    long pid = 0;
    if (!(fields >> number >> kind) || kind != "FLOCK") continue;
    if (!(fields >> mode >> access >> pid >> file)) continue;
    if (file == wanted) return {true, static_cast<pid_t>(pid)};
  }
  return {};
}

}  // namespace device_tool
