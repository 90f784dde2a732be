// The file system the settings store opens its files through: SQLite's default one, with the store's
// own rules on modes and syncs (see store_file_system.cpp), and a count of what it made durable.
//
// REQUIRES: nothing; safe from any thread.
#pragma once

#include <cstdint>

// The name of the store's file system, for sqlite3_open_v2; registered at the first call, around the
// file system that is the default then.
const char* StoreFileSystem();

// What the store's files went through since the process began: every sync of a file or of its folder
// that was asked of the operating system, and every write or truncation of a database or its journal
// (the journal's index is written through memory and is not counted). For tests that hold a start to
// the durable work it must do.
struct StoreFileActivity {
  uint64_t syncs = 0;
  uint64_t writes = 0;
};
StoreFileActivity StoreFileActivitySoFar();
