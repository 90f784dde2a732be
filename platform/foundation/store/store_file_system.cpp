#include "platform/foundation/store/store_file_system.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <mutex>

// The store's file system: SQLite's own, except for three things.
//
// SQLite makes a database file readable by everyone the umask lets in; a store is its user's alone.
// A main file that an open made is given mode 0600 before SQLite writes a byte to it; SQLite makes the
// journal and its index with the main file's mode.
//
// SQLite syncs a journal's folder at the first sync of every journal it opens with "create", made now
// or long ago. The store's journal stays beside it from one process to the next, so that sync would
// cost every counted start a second one, for a folder entry made durable when the journal was first
// written. A journal that has been written (it holds at least its header, which its first commit
// wrote and synced, folder included) is opened without "create"; a new one still has its folder
// synced.
//
// SQLite syncs the log's header on its own before the first frames of a log that starts again, so
// that frames of the log before it can never be read as the new log's after a power cut. A log that
// this open made holds no frames before it: the sync of its header alone is left to the commit's
// sync, which makes the header, the frames and the folder durable together. A crash before that sync
// leaves no header (the log is empty), or a header with frames whose checksums hold only for whole
// commits of the new log.
namespace {

constexpr sqlite3_int64 kLogHeader = 32;

std::atomic<uint64_t> syncs{0}, writes{0};

// A file of the store: SQLite's own file behind it, in the bytes that follow.
struct StoreFile {
  sqlite3_file base;
  bool madeHere;    // a log that did not exist before this open
  bool folderSync;  // SQLite's first sync of this file also syncs its folder
  bool synced;      // a sync has reached the file since it was opened
  sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

StoreFile* of(sqlite3_file* file) { return reinterpret_cast<StoreFile*>(file); }
sqlite3_file* real(sqlite3_file* file) { return of(file)->real(); }
const sqlite3_io_methods* methods(sqlite3_file* file) { return real(file)->pMethods; }

int fileClose(sqlite3_file* file) { return methods(file)->xClose(real(file)); }
int fileRead(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
  return methods(file)->xRead(real(file), buffer, amount, offset);
}
int fileWrite(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
  ++writes;
  return methods(file)->xWrite(real(file), buffer, amount, offset);
}
int fileTruncate(sqlite3_file* file, sqlite3_int64 size) {
  ++writes;
  return methods(file)->xTruncate(real(file), size);
}
int fileSync(sqlite3_file* file, int flags) {
  StoreFile* f = of(file);
  if (f->madeHere && !f->synced) {
    sqlite3_int64 size = 0;
    if (methods(file)->xFileSize(real(file), &size) == SQLITE_OK && size == kLogHeader) return SQLITE_OK;
  }
  syncs += f->folderSync ? 2 : 1;
  f->folderSync = false;
  f->synced = true;
  return methods(file)->xSync(real(file), flags);
}
int fileSize(sqlite3_file* file, sqlite3_int64* size) { return methods(file)->xFileSize(real(file), size); }
int fileLock(sqlite3_file* file, int level) { return methods(file)->xLock(real(file), level); }
int fileUnlock(sqlite3_file* file, int level) { return methods(file)->xUnlock(real(file), level); }
int fileCheckReservedLock(sqlite3_file* file, int* out) { return methods(file)->xCheckReservedLock(real(file), out); }
int fileControl(sqlite3_file* file, int op, void* arg) { return methods(file)->xFileControl(real(file), op, arg); }
int fileSectorSize(sqlite3_file* file) { return methods(file)->xSectorSize(real(file)); }
int fileDeviceCharacteristics(sqlite3_file* file) { return methods(file)->xDeviceCharacteristics(real(file)); }
int fileShmMap(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
  return methods(file)->xShmMap(real(file), region, size, extend, out);
}
int fileShmLock(sqlite3_file* file, int offset, int n, int flags) {
  return methods(file)->xShmLock(real(file), offset, n, flags);
}
void fileShmBarrier(sqlite3_file* file) { methods(file)->xShmBarrier(real(file)); }
int fileShmUnmap(sqlite3_file* file, int deleteFlag) { return methods(file)->xShmUnmap(real(file), deleteFlag); }
int fileFetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
  return methods(file)->xFetch(real(file), offset, amount, out);
}
int fileUnfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
  return methods(file)->xUnfetch(real(file), offset, page);
}

// SQLite asks a file for the methods of the version its own methods have; the version of the file
// behind is checked at each open, and only version 3 (which the default file system on Linux has) is
// wrapped.
const sqlite3_io_methods kFileMethods = {
    3,
    fileClose,
    fileRead,
    fileWrite,
    fileTruncate,
    fileSync,
    fileSize,
    fileLock,
    fileUnlock,
    fileCheckReservedLock,
    fileControl,
    fileSectorSize,
    fileDeviceCharacteristics,
    fileShmMap,
    fileShmLock,
    fileShmBarrier,
    fileShmUnmap,
    fileFetch,
    fileUnfetch,
};

int openStoreFile(sqlite3_vfs* self, const char* name, sqlite3_file* file, int flags, int* outFlags) {
  auto* base = static_cast<sqlite3_vfs*>(self->pAppData);
  StoreFile* f = of(file);
  f->base.pMethods = nullptr;
  f->madeHere = f->folderSync = f->synced = false;
  struct stat st {};
  // One look at the name serves every rule below. The store looks before every open as well, but a
  // program may put a pipe in place between that look and this open, which would then wait for a writer.
  bool exists = name != nullptr && ::lstat(name, &st) == 0;
  bool absent = name != nullptr && !exists && errno == ENOENT;
  if (exists && !S_ISREG(st.st_mode)) return SQLITE_CANTOPEN;
  bool log = (flags & SQLITE_OPEN_WAL) != 0;
  if (log && exists && (flags & SQLITE_OPEN_CREATE) && st.st_size >= kLogHeader) flags &= ~SQLITE_OPEN_CREATE;
  int rc = base->xOpen(base, name, f->real(), flags, outFlags);
  if (rc != SQLITE_OK && log && !(flags & SQLITE_OPEN_CREATE)) {
    // Removed in between: made anew.
    if (f->real()->pMethods != nullptr) f->real()->pMethods->xClose(f->real());
    f->real()->pMethods = nullptr;
    flags |= SQLITE_OPEN_CREATE;
    absent = true;
    rc = base->xOpen(base, name, f->real(), flags, outFlags);
  }
  if (f->real()->pMethods == nullptr) return rc;
  if (f->real()->pMethods->iVersion < 3) {
    f->real()->pMethods->xClose(f->real());
    return SQLITE_CANTOPEN;
  }
  f->base.pMethods = &kFileMethods;
  if (rc != SQLITE_OK) return rc;
  // `absent` holds only for a name, or for a log opened again above, and a main database file is no log.
  // NOLINTNEXTLINE(clang-analyzer-core.NonNullParamChecker): so `name` is never null here.
  if ((flags & SQLITE_OPEN_MAIN_DB) && (flags & SQLITE_OPEN_CREATE) && absent) ::chmod(name, 0600);
  f->madeHere = log && absent;
  // As SQLite's own file system marks a journal it opens with "create".
  f->folderSync = (flags & SQLITE_OPEN_CREATE) &&
                  (flags & (SQLITE_OPEN_WAL | SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_SUPER_JOURNAL));
  return rc;
}

}  // namespace

const char* StoreFileSystem() {
  static sqlite3_vfs vfs;
  static std::once_flag registered;
  std::call_once(registered, [] {
    sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
    vfs = *base;
    vfs.pNext = nullptr;
    vfs.zName = "tavrel-store";
    vfs.pAppData = base;
    vfs.szOsFile = static_cast<int>(sizeof(StoreFile)) + base->szOsFile;
    vfs.xOpen = openStoreFile;
    sqlite3_vfs_register(&vfs, 0);
  });
  return vfs.zName;
}

StoreFileActivity StoreFileActivitySoFar() { return {syncs.load(), writes.load()}; }
