/*
 * Simulates a loss of power under SQLite. A VFS placed in front of the real one remembers, for
 * each named file, what every write and truncation since the last successful sync replaced.
 * Writes, truncations and syncs share one count; when it reaches the chosen number, the remembered
 * changes are undone on disk, newest first, and the process exits, leaving the files as if nothing
 * unsynced had arrived. It must be installed before the database is opened, since files opened
 * earlier do not pass through it.
 */
#include "tests/foundation/power_cut_vfs.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

// What one write or truncation replaced: the bytes at `offset` and the size the file had.
struct Undo {
  sqlite3_int64 offset;
  std::string bytes;
  // Needed besides the bytes because a file may have grown: appending at 4096 to a file of 4096
  // bytes saves no bytes, and undoing it only cuts the file back to 4096.
  sqlite3_int64 size;
};

// SQLite allocates one block per file: this struct first, the real VFS's file directly behind it.
// `base` must stay the first member, because SQLite sees only a sqlite3_file pointer.
struct CutFile {
  sqlite3_file base;
  const char* path;  // SQLite keeps the name valid until the file is closed
  sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

sqlite3_vfs* real = nullptr;
sqlite3_vfs shim;
long cutAt = 0;
long operations = 0;
long syncs = 0;
std::mutex mutex;
auto* unsynced = new std::map<std::string, std::vector<Undo>>();  // by path; lives for the process

// Runs with the mutex already held by the operation that was counted, so it must not lock it
// again.
[[noreturn]] void cut() {
  for (auto& [path, undos] : *unsynced) {
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) continue;
    // Newest first: if A was overwritten by B and then by C, the steps restore B and then A. The
    // other order would leave B.
    for (auto undo = undos.rbegin(); undo != undos.rend(); ++undo) {
      // The size comes before the bytes. After a cut from 100 to 40 bytes, this extends the file
      // to 100 again and the write then refills the last 60.
      if (::ftruncate(fd, undo->size) != 0) ::_exit(125);
      if (!undo->bytes.empty() && ::pwrite(fd, undo->bytes.data(), undo->bytes.size(), undo->offset) < 0) ::_exit(125);
    }
    ::close(fd);
  }
  const char line[] = "cut\n";
  // Written directly because _exit flushes no stdio buffers. _exit also skips destructors and exit
  // handlers, so SQLite cannot tidy up after the cut; status 125 means that the simulation itself
  // failed.
  if (::write(STDOUT_FILENO, line, sizeof line - 1) < 0) ::_exit(125);
  ::_exit(0);
}

// Counts one operation; the chosen one never happens.
void tick() {
  // Counting starts at 1, so a `cutAt` of 0 never cuts and the run merely counts.
  if (++operations == cutAt) cut();
}

CutFile* of(sqlite3_file* file) { return reinterpret_cast<CutFile*>(file); }
const sqlite3_io_methods* methodsOf(sqlite3_file* file) { return of(file)->real()->pMethods; }

// Remembers the bytes [from, to) of the file as they are, and its size, before they change.
int remember(sqlite3_file* file, sqlite3_int64 from, sqlite3_int64 to) {
  CutFile* f = of(file);
  // A file without a name cannot be reopened by path, so its changes are not remembered, though
  // they still count as operations.
  if (f->path == nullptr) return SQLITE_OK;
  sqlite3_int64 size = 0;
  int rc = methodsOf(file)->xFileSize(f->real(), &size);
  if (rc != SQLITE_OK) return rc;
  Undo undo{from, "", size};
  if (from < size) {
    // Reads no further than the end of the file, as SQLite reports a short read as an error. A
    // write of 200 bytes at 900 into a file of 1000 saves 100 bytes.
    undo.bytes.resize(static_cast<size_t>(std::min(to, size) - from));
    rc = methodsOf(file)->xRead(f->real(), undo.bytes.data(), static_cast<int>(undo.bytes.size()), from);
    if (rc != SQLITE_OK) return rc;
  }
  (*unsynced)[f->path].push_back(std::move(undo));
  return SQLITE_OK;
}

int cutClose(sqlite3_file* file) { return methodsOf(file)->xClose(of(file)->real()); }
int cutRead(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
  return methodsOf(file)->xRead(of(file)->real(), buffer, amount, offset);
}
int cutWrite(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
  std::lock_guard lock(mutex);
  tick();
  // Saving comes before the change, and if it fails the write is refused, so no change goes
  // through without its undo.
  int rc = remember(file, offset, offset + amount);
  return rc == SQLITE_OK ? methodsOf(file)->xWrite(of(file)->real(), buffer, amount, offset) : rc;
}
int cutTruncate(sqlite3_file* file, sqlite3_int64 size) {
  std::lock_guard lock(mutex);
  tick();
  int rc = remember(file, size, INT64_MAX);
  return rc == SQLITE_OK ? methodsOf(file)->xTruncate(of(file)->real(), size) : rc;
}
int cutSync(sqlite3_file* file, int flags) {
  std::lock_guard lock(mutex);
  tick();
  ++syncs;
  int rc = methodsOf(file)->xSync(of(file)->real(), flags);
  // Only a successful sync makes the earlier changes permanent; after a failed one they can still
  // be undone.
  if (rc == SQLITE_OK && of(file)->path) (*unsynced)[of(file)->path].clear();
  return rc;
}
int cutFileSize(sqlite3_file* file, sqlite3_int64* size) { return methodsOf(file)->xFileSize(of(file)->real(), size); }
int cutLock(sqlite3_file* file, int level) { return methodsOf(file)->xLock(of(file)->real(), level); }
int cutUnlock(sqlite3_file* file, int level) { return methodsOf(file)->xUnlock(of(file)->real(), level); }
int cutCheckReservedLock(sqlite3_file* file, int* out) {
  return methodsOf(file)->xCheckReservedLock(of(file)->real(), out);
}
int cutFileControl(sqlite3_file* file, int op, void* arg) {
  return methodsOf(file)->xFileControl(of(file)->real(), op, arg);
}
int cutSectorSize(sqlite3_file* file) { return methodsOf(file)->xSectorSize(of(file)->real()); }
int cutDeviceCharacteristics(sqlite3_file* file) { return methodsOf(file)->xDeviceCharacteristics(of(file)->real()); }
// The shared memory calls are neither counted nor undone; SQLite can rebuild that index from the
// journal.
int cutShmMap(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
  return methodsOf(file)->xShmMap(of(file)->real(), region, size, extend, out);
}
int cutShmLock(sqlite3_file* file, int offset, int n, int flags) {
  return methodsOf(file)->xShmLock(of(file)->real(), offset, n, flags);
}
void cutShmBarrier(sqlite3_file* file) { methodsOf(file)->xShmBarrier(of(file)->real()); }
int cutShmUnmap(sqlite3_file* file, int deleteFlag) { return methodsOf(file)->xShmUnmap(of(file)->real(), deleteFlag); }
int cutFetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
  return methodsOf(file)->xFetch(of(file)->real(), offset, amount, out);
}
int cutUnfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
  return methodsOf(file)->xUnfetch(of(file)->real(), offset, page);
}

// Version 3 announces the shared memory and fetch methods, so the real VFS must provide them too.
const sqlite3_io_methods cutMethods = {
    3,
    cutClose,
    cutRead,
    cutWrite,
    cutTruncate,
    cutSync,
    cutFileSize,
    cutLock,
    cutUnlock,
    cutCheckReservedLock,
    cutFileControl,
    cutSectorSize,
    cutDeviceCharacteristics,
    cutShmMap,
    cutShmLock,
    cutShmBarrier,
    cutShmUnmap,
    cutFetch,
    cutUnfetch,
};

int cutOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
  CutFile* f = of(file);
  f->path = name;
  // SQLite calls xClose after a failed open if methods are set, so they are set only when the real
  // file has some.
  f->base.pMethods = nullptr;
  int rc = real->xOpen(real, name, f->real(), flags, outFlags);
  if (f->real()->pMethods != nullptr) f->base.pMethods = &cutMethods;
  return rc;
}

}  // namespace

void installPowerCut(long at) {
  cutAt = at;
  // Must come before the registration below, and only once per process: a second call would find
  // the shim itself and forward to it endlessly.
  real = sqlite3_vfs_find(nullptr);
  shim = *real;
  shim.zName = "power-cut";
  shim.szOsFile = static_cast<int>(sizeof(CutFile)) + real->szOsFile;
  shim.xOpen = cutOpen;
  shim.pNext = nullptr;
  // The 1 makes the shim the default, so databases opened without naming a VFS use it.
  sqlite3_vfs_register(&shim, 1);
}

long powerCutSyncs() {
  std::lock_guard lock(mutex);
  return syncs;
}
