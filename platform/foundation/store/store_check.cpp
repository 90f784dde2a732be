#include "platform/foundation/store/store_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/foundation/store/sqlite_handles.h"

namespace store {

bool isDamage(int rc) {
  int primary = rc & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// Failures that say nothing about the file's contents: it may read well once they pass.
bool isPassingFailure(int rc) {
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

Status damaged(std::string why) { return Status::Coded(kDamaged, std::move(why)); }

bool isDamaged(const Status& status) { return status.code() == kDamaged; }

Status failure(int rc, std::string message) {
  return isDamage(rc) ? damaged(std::move(message)) : Status::Error(std::move(message));
}

namespace {

// The store's table as SQLite keeps it in the schema, without "IF NOT EXISTS".
constexpr const char* kStoredTable = "CREATE TABLE settings(key TEXT PRIMARY KEY NOT NULL, value)";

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

}  // namespace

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

Status canMoveAside(const std::string& path) {
  std::string folder = path.substr(0, path.find_last_of('/'));
  if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
    return Status::Error(std::strerror(errno), errno);
  // In a sticky folder only the owner of the folder or of the name may rename it.
  struct stat dir {
  }, entry{};
  if (::geteuid() != 0 && ::stat(folder.c_str(), &dir) == 0 && (dir.st_mode & S_ISVTX) && dir.st_uid != ::geteuid() &&
      ::lstat(path.c_str(), &entry) == 0 && entry.st_uid != ::geteuid())
    return Status::Error(std::strerror(EPERM), EPERM);
  return Status::OK();
}

std::string notMovedAside(const std::string& why, const std::string& cause) {
  return why + "; it cannot be moved aside (" + cause + ")";
}

// Runs `sql` and keeps the first column of its first row in `value`.
int firstValue(sqlite3* db, const char* sql, std::string& value) {
  SqliteStatement statement;
  int rc = PrepareStatement(db, sql, statement);
  if (rc != SQLITE_OK) return rc;
  // Every row is stepped through: an error after the first row is the answer.
  while ((rc = sqlite3_step(statement.get())) == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(statement.get(), 0);
    if (value.empty() && text) value = reinterpret_cast<const char*>(text);
  }
  // Also sets the connection's message to the step's error, for the caller to read.
  int reset = sqlite3_reset(statement.get());
  return rc == SQLITE_DONE ? reset : rc;
}

namespace {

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

// SQLite's answer `rc` (not SQLITE_OK) to one of the check's statements, as the check's error. The
// statements are fixed and the store is small, so a failure that is not of the moment (busy, locked,
// I/O, permission, space) comes from the file: a header or schema that this SQLite cannot read
// ("unsupported file format", "string or blob too big"), or sizes that make it ask for more memory
// than there is.
Status checkFailed(sqlite3* db, int rc) {
  if (isPassingFailure(rc)) return Status::Error(sqlite3_errmsg(db));
  return damaged(sqlite3_errmsg(db));
}

// Whether the schema holds the store's table, exactly as the store makes it, its key index and
// nothing else. A table of another shape, or with a constraint, default, collation or generated column
// of its own, would refuse or change what the store writes; a trigger would run on every write.
Status checkSchema(sqlite3* db) {
  static const std::string ours = normalisedStatement(kStoredTable);
  SqliteStatement statement;
  int rc = PrepareStatement(db, "SELECT type, name, sql FROM sqlite_schema", statement);
  bool foreignSettings = false, others = false;
  while (rc == SQLITE_OK && (rc = sqlite3_step(statement.get())) == SQLITE_ROW) {
    rc = SQLITE_OK;
    auto text = [&statement](int i) {
      const unsigned char* value = sqlite3_column_text(statement.get(), i);
      return value ? std::string(reinterpret_cast<const char*>(value)) : std::string();
    };
    std::string type = text(0), name = text(1);
    if (type == "table" && name == "settings" && normalisedStatement(text(2)) == ours) continue;
    if (type == "index" && name == "sqlite_autoindex_settings_1") continue;
    (asciiLower(name) == "settings" ? foreignSettings : others) = true;
  }
  if (rc == SQLITE_DONE) rc = SQLITE_OK;
  if (rc != SQLITE_OK && statement) sqlite3_reset(statement.get());  // keeps the step's message
  if (rc != SQLITE_OK) return checkFailed(db, rc);
  if (foreignSettings) return damaged("its settings table is not settings(key TEXT PRIMARY KEY NOT NULL, value)");
  if (others) return damaged("it holds triggers, views, tables or indexes besides the settings table");
  return Status::OK();
}

}  // namespace

// The one check of a file, for an open for use and for an inspection alike.
Status checkFile(sqlite3* db) {
  std::string check;
  // Not quick_check: only the full check finds an index out of step with its table, through which a
  // key would be found with a value that the table no longer holds under that key.
  int rc = firstValue(db, "PRAGMA integrity_check", check);
  if (rc != SQLITE_OK) return checkFailed(db, rc);
  if (check != "ok") return damaged(check);
  if (newerWriteFormat(db)) return damaged("its header asks for a newer SQLite to write it");
  return checkSchema(db);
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

}  // namespace store
