// Owners of SQLite's handles: a connection closes, a statement is finalized, when its owner goes.
//
// REQUIRES: a statement's owner goes before its connection's (declare the connection first).
#pragma once

#include <sqlite3.h>

#include <memory>

struct ConnectionCloser {
  // sqlite3_close_v2: a statement still open keeps the connection until it is finalized.
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using SqliteConnection = std::unique_ptr<sqlite3, ConnectionCloser>;

struct StatementFinalizer {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using SqliteStatement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// Prepares `sql` on `db` into `statement`, replacing what it held. The SQLite result code.
inline int PrepareStatement(sqlite3* db, const char* sql, SqliteStatement& statement, unsigned flags = 0) {
  sqlite3_stmt* prepared = nullptr;
  int rc = sqlite3_prepare_v3(db, sql, -1, flags, &prepared, nullptr);
  statement.reset(prepared);
  return rc;
}
