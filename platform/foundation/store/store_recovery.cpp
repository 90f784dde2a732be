#include "platform/foundation/store/store_recovery.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/foundation/ns_string.h"
#include "platform/foundation/store/sqlite_handles.h"
#include "platform/foundation/store/store_check.h"
#include "platform/foundation/store/store_file_system.h"
#include "platform/foundation/text_escaping.h"

namespace store {

namespace {

std::string utcStamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y%m%dT%H%M%SZ", &tm);
  return buffer;
}

}  // namespace

Result<std::string> setAside(const std::string& path) {
  // A name free for the file and for its journal and index, which follow it.
  auto taken = [](const std::string& name) { return exists(name) || exists(name + "-wal") || exists(name + "-shm"); };
  std::string aside = path + ".damaged-" + utcStamp();
  for (int n = 2; taken(aside); ++n) aside = path + ".damaged-" + utcStamp() + "-" + std::to_string(n);
  if (std::rename(path.c_str(), aside.c_str()) != 0) return Status::Error(std::strerror(errno), errno);
  // A stale journal next to the fresh file would be replayed into it: it goes with its file, or, should
  // that fail, it goes. Should neither work, no fresh store may begin here.
  std::string journal = path + "-wal";
  if (exists(journal) && std::rename(journal.c_str(), (aside + "-wal").c_str()) != 0 &&
      std::remove(journal.c_str()) != 0 && exists(journal))
    return Status::Error("the file went to " + aside + ", but its journal " + journal +
                             " can be neither moved nor removed: " + std::strerror(errno),
                         errno);
  // The index is rebuilt from the journal; one that is not a file is kept with the rest.
  if (notAFile(path + "-shm"))
    std::rename((path + "-shm").c_str(), (aside + "-shm").c_str());
  else
    std::remove((path + "-shm").c_str());
  return aside;
}

namespace {

// SQLite's steps between two calls of the progress handler, and the calls a salvage may take: a table of
// kMostCarriedKeys rows takes a small part of them, while pages of a damaged file that lead back to one
// another would be read for ever.
constexpr int kStepsPerCall = 1000;
constexpr int kMostCalls = 10000;
// A lock that another process holds on the file for a moment is waited for this long, no longer.
constexpr int kBusyTimeoutMs = 1000;

int stepsTaken(void* calls) { return ++*static_cast<int*>(calls) > kMostCalls; }

// Sets up a read-only connection for a salvage: nothing that the file's schema defines runs, nothing
// of it is checkpointed or removed when it closes, and no read goes on without bound.
void boundConnection(sqlite3* db, int* calls) {
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_limit(db, SQLITE_LIMIT_LENGTH, static_cast<int>(kMostCarriedBytes));
  sqlite3_progress_handler(db, kStepsPerCall, stepsTaken, calls);
  // Cells that point outside their page are refused as they are read, not followed.
  sqlite3_exec(db, "PRAGMA cell_size_check=ON", nullptr, nullptr, nullptr);
}

Status readError(sqlite3* db, int rc) {
  if (rc == SQLITE_INTERRUPT)
    return Status::Error("reading it took more than " + std::to_string(kStepsPerCall * kMostCalls) + " steps");
  return Status::Error(sqlite3_errmsg(db));
}

// Ok when the file's settings table is a table of its own whose key and value columns hold what its
// rows hold: not a view or a virtual table, and no column that the schema computes, or fills in for
// the rows written before the column was added.
Status plainTable(sqlite3* db) {
  SqliteStatement statement;
  int rc = PrepareStatement(db, "PRAGMA main.table_list(settings)", statement);
  int tables = 0;
  std::string type;
  while (rc == SQLITE_OK && (rc = sqlite3_step(statement.get())) == SQLITE_ROW) {
    rc = SQLITE_OK;
    ++tables;
    const unsigned char* text = sqlite3_column_text(statement.get(), 2);
    type = text ? reinterpret_cast<const char*>(text) : "";
  }
  if (rc != SQLITE_DONE) return readError(db, rc);
  if (tables == 0) return Status::Error("it holds no settings table");
  if (tables > 1 || type != "table") return Status::Error("its settings is a " + type + ", not a table");
  rc = PrepareStatement(db, "PRAGMA main.table_xinfo(settings)", statement);
  int columns = 0;
  while (rc == SQLITE_OK && (rc = sqlite3_step(statement.get())) == SQLITE_ROW) {
    rc = SQLITE_OK;
    const unsigned char* name = sqlite3_column_text(statement.get(), 1);
    if (name == nullptr) continue;
    const char* column = reinterpret_cast<const char*>(name);
    if (sqlite3_stricmp(column, "key") != 0 && sqlite3_stricmp(column, "value") != 0) continue;
    ++columns;
    if (sqlite3_column_int(statement.get(), 6) != 0)
      return Status::Error(std::string("its column ") + column + " is computed by its schema");
    if (sqlite3_column_type(statement.get(), 4) != SQLITE_NULL)
      return Status::Error(std::string("its column ") + column + " has a default");
  }
  if (rc != SQLITE_DONE) return readError(db, rc);
  if (columns != 2) return Status::Error("its settings table has no key or no value column");
  return Status::OK();
}

// Every row of the settings table, read in the table's own order without an index; all or none.
Result<CarriedKeys> tableRows(sqlite3* db) {
  SqliteStatement statement;
  int rc = PrepareStatement(db, "SELECT key, value FROM main.settings NOT INDEXED", statement);
  CarriedKeys keys;
  size_t bytes = 0;
  auto text = [&statement](int column) {
    const char* start = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), column));
    return std::string(start ? start : "", static_cast<size_t>(sqlite3_column_bytes(statement.get(), column)));
  };
  while (rc == SQLITE_OK && (rc = sqlite3_step(statement.get())) == SQLITE_ROW) {
    rc = SQLITE_OK;
    if (keys.size() == kMostCarriedKeys)
      return Status::Error("its table holds more than " + std::to_string(kMostCarriedKeys) + " rows");
    if (sqlite3_column_type(statement.get(), 0) != SQLITE_TEXT) return Status::Error("it holds a key that is not text");
    std::string key = text(0);
    std::variant<int64_t, std::string> value;
    switch (sqlite3_column_type(statement.get(), 1)) {
      case SQLITE_INTEGER:
        value = static_cast<int64_t>(sqlite3_column_int64(statement.get(), 1));
        break;
      case SQLITE_TEXT:
        value = text(1);
        bytes += std::get<std::string>(value).size();
        break;
      default:
        return Status::Error("the value of '" + PrintableText(key) + "' is neither an integer nor text");
    }
    bytes += key.size();
    if (bytes > kMostCarriedBytes)
      return Status::Error("its table holds more than " + std::to_string(kMostCarriedBytes) + " bytes");
    if (!keys.emplace(key, std::move(value)).second)
      return Status::Error("the key '" + PrintableText(key) + "' stands in more than one row");
  }
  if (rc != SQLITE_DONE) return readError(db, rc);
  return keys;
}

}  // namespace

Result<CarriedKeys> salvage(const std::string& path) {
  PathLook look = lookAt(path, sqlite3_vfs_find(StoreFileSystem()));
  if (look.kind != PathLook::Kind::file)
    return Status::Error(look.kind == PathLook::Kind::absent ? "there is no file" : look.reason);
  // Not opened as immutable: SQLite would then read the main file alone, without the commits that the
  // journal holds, and a key would come back with a value that it no longer had.
  int calls = 0;
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, StoreFileSystem());
  SqliteConnection db(raw);  // goes before `calls`, which its progress handler counts in
  if (rc != SQLITE_OK) return Status::Error(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
  boundConnection(db.get(), &calls);
  if (Status table = plainTable(db.get()); !table.ok()) return table;
  return tableRows(db.get());
}

}  // namespace store
