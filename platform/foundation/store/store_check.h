// The check of a settings store's file: what stands at its path, whether SQLite's answer says the file
// is damaged, and whether an open database is a sound store of ours. For the store (settings_store.h)
// and for a tool that only looks, alike.
//
// REQUIRES: nothing; every function is safe from any thread.
#pragma once

#include <sqlite3.h>

#include <optional>
#include <string>

#include "platform/foundation/status.h"

namespace store {

// The store's table, made when it is missing.
inline constexpr const char* kCreateTable = "CREATE TABLE IF NOT EXISTS settings(key TEXT PRIMARY KEY NOT NULL, value)";

// True when SQLite's result code says that the file is not a readable database.
bool isDamage(int rc);
// True for failures that say nothing about the file's contents (busy, locked, I/O, permission,
// space...): it may read well once they pass.
bool isPassingFailure(int rc);

// The code of an error that says the file is not a readable store, which the store sets aside; any
// other error says that it cannot be read now.
inline constexpr const char* kDamaged = "E_STORE_DAMAGED";
// That error, with `why` for its message.
Status damaged(std::string why);
bool isDamaged(const Status& status);
// SQLite's failure `rc` with its `message`: damage when isDamage(rc), else an error of the moment.
Status failure(int rc, std::string message);

// True when something stands at `path` (a link is not followed).
bool exists(const std::string& path);
// What the name `path` holds when it is not a file SQLite may open ("a symbolic link", "a folder",
// "a pipe", "a socket", "a device"); nothing when it holds a regular file or nothing.
std::optional<std::string> notAFile(const std::string& path);

// What stands at a store's path, looked at without opening anything there.
struct PathLook {
  enum class Kind { absent, file, notAStore, unreachable };
  Kind kind = Kind::absent;
  std::string reason;  // notAStore: why an open for use sets it aside; unreachable: why nothing can open it
};
// `vfs` is the file system the store opens its files through, for its limit on a path's length.
PathLook lookAt(const std::string& path, sqlite3_vfs* vfs);

// Ok when the name `path` can be renamed within its folder now; else why not (the system's text for
// the errno).
Status canMoveAside(const std::string& path);
// The reason given for a file that is not a store (`why`) and cannot be moved aside (`cause`).
std::string notMovedAside(const std::string& why, const std::string& cause);

// Runs `sql` and keeps the first column of its first row in `value`; SQLite's result code.
int firstValue(sqlite3* db, const char* sql, std::string& value);

// Looks at the file open on `db` as it is now: its integrity, the write format its header asks for,
// the table exactly as the store makes it and nothing else in it. Ok when it is a sound store of ours
// or empty; a damaged() error, saying why, when it is not a readable store; another error, SQLite's
// message, when it cannot be read at the moment.
Status checkFile(sqlite3* db);

// True when the file open on `db` holds nothing yet, not even SQLite's header.
bool isEmpty(sqlite3* db);
// Makes what was written to the main file open on `db` durable, through the connection's own file.
int syncMainFile(sqlite3* db);

}  // namespace store
