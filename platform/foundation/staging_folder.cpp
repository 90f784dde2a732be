/*
 * Keeps unfinished work in private folders until it is moved into place or removed. A work folder
 * has a random id and is locked through its own descriptor, so a lock that can be taken means that
 * nobody is at work there. begin makes such a folder and adopt takes up an earlier one with the
 * same key and note; the StagedWork they return is filled, synced and moved out, and its
 * destructor removes what is left unless it is kept. KeyLock is a separate lock by key, which
 * begin and adopt do not take themselves.
 */
#include "platform/foundation/staging_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "platform/foundation/file_descriptor.h"

namespace {

// On disk: locks/<key>.lock for key locks, and work/<id>/ with key, memo, content and scratch
// inside. Work begun by an earlier process is found by these names, so changing one loses sight of
// it.
constexpr const char* kLocks = "locks";
constexpr const char* kWork = "work";
constexpr const char* kContent = "content";
constexpr const char* kScratch = "scratch";
constexpr const char* kKeyFile = "key";
constexpr const char* kMemoFile = "memo";
constexpr const char* kLockSuffix = ".lock";

// A key becomes part of a file name and the first line of the key file. Allowing no slash, dot or
// newline keeps it inside the locks folder and apart from the note.
bool validKey(const std::string& key) {
  if (key.empty() || key.size() > 128) return false;
  for (char c : key)
    if (!g_ascii_isalnum(c) && c != '-' && c != '_') return false;
  return true;
}

// Compares device and inode, so a file removed and made again under the same name counts as
// another. False also when the name is gone.
bool sameFile(int fd, int dirFd, const std::string& name) {
  struct stat held, named;
  return fstat(fd, &held) == 0 && fstatat(dirFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// A signal can interrupt a waiting flock, which is no refusal, so it is tried again. Other errors
// reach the caller in errno.
int flockRetrying(int fd, int operation) {
  int rc;
  do rc = flock(fd, operation);
  while (rc != 0 && errno == EINTR);
  return rc;
}

// The private folder `name` of `dirFd`, made when missing: its descriptor, or none with errno set.
FileDescriptor openPrivate(int dirFd, const char* name) {
  if (mkdirat(dirFd, name, 0700) != 0 && errno != EEXIST) return FileDescriptor();
  FileDescriptor fd(openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return fd;
  struct stat st;
  // The check is made on the open descriptor, so it holds for the folder used from here on,
  // whatever happens to the name.
  if (fstat(fd.get(), &st) != 0 || st.st_uid != geteuid()) {
    fd.reset();
    // Set after the reset, because closing a descriptor may change errno.
    errno = EPERM;
    return fd;
  }
  if ((st.st_mode & 07777) != 0700) fchmod(fd.get(), 0700);
  return fd;
}

// Makes the file `name` in the folder `dirFd` holding `text`, synced with its folder when `durable`;
// `path` names it in the error.
Status writeNewFile(int dirFd, const char* name, const std::string& text, const std::string& path, bool durable) {
  // O_EXCL makes an existing file an error, so nothing already written is overwritten.
  FileDescriptor fd(openat(dirFd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0 || write(fd.get(), text.data(), text.size()) != ssize_t(text.size()))
    return Status::FromErrno("cannot write " + path, errno);
  // The file's own sync does not cover its name; that takes a sync of the folder.
  if (durable && (fsync(fd.get()) != 0 || fsync(dirFd) != 0)) return Status::FromErrno("cannot sync " + path, errno);
  return Status::OK();
}

// The key file of the work folder `workFd`: its key and its note (empty for work that is not
// resumable), and how long ago it was last written; nothing when it cannot be read.
struct WorkKey {
  std::string key, note;
  std::chrono::seconds age{0};
};
// The first line is the key and the rest is the note: "app" and "v2" on two lines give key "app"
// and note "v2", while "app" alone gives an empty note, which marks work that is not resumable.
std::optional<WorkKey> readWorkKey(int workFd) {
  FileDescriptor fd(openat(workFd, kKeyFile, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  char text[512];
  if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  ssize_t n = read(fd.get(), text, sizeof text);
  if (n < 0) return std::nullopt;
  std::string contents(text, size_t(n));
  size_t line = contents.find('\n');
  WorkKey key{contents.substr(0, line), line == std::string::npos ? std::string() : contents.substr(line + 1)};
  // Negative when the file's time lies ahead of the clock; keptForResuming handles that case.
  key.age = std::chrono::seconds(int64_t(g_get_real_time() / G_USEC_PER_SEC) - int64_t(st.st_mtime));
  return key;
}

// Removes everything in the folder `fd`, which it closes.
bool removeChildren(FileDescriptor fd, int depth) {
  // Each level holds a folder open, so the depth limit bounds descriptors as well as recursion. If
  // fdopendir fails, fd still owns the descriptor and closes it.
  DIR* dir = depth > 64 ? nullptr : fdopendir(fd.get());
  if (!dir) return false;
  fd.release();  // the stream's now
  // The names are collected before anything is removed, since removing entries during readdir can
  // make it skip or repeat some.
  std::vector<std::string> names;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  bool ok = true;
  for (const std::string& name : names) {
    struct stat st;
    if (fstatat(dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      FileDescriptor child(openat(dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      // ok stands last so that an earlier failure does not keep this folder from being emptied.
      // One stubborn entry makes the result false, but the others still go.
      ok = child.get() >= 0 && removeChildren(std::move(child), depth + 1) && ok;
      ok = unlinkat(dirfd(dir), name.c_str(), AT_REMOVEDIR) == 0 && ok;
    } else {
      ok = unlinkat(dirfd(dir), name.c_str(), 0) == 0 && ok;
    }
  }
  closedir(dir);
  return ok;
}

// Syncs every file and folder under `fd` (which it closes), counting the regular files.
Status syncUnder(FileDescriptor fd, const std::string& path, StagedWork::Totals& totals, int depth) {
  // Unlike removeChildren, this stops at the first failure: a tree that is only partly synced is
  // of no use to the caller, and the status names the path that failed.
  if (depth > 64) return Status::Error("the folders under " + path + " nest too deep");
  DIR* dir = fdopendir(fd.get());
  if (!dir) return Status::FromErrno("cannot read " + path, errno);
  fd.release();  // the stream's now
  std::vector<std::string> names;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  Status status;
  for (const std::string& name : names) {
    struct stat st;
    if (fstatat(dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      status = Status::FromErrno("cannot look at " + path + "/" + name, errno);
      break;
    }
    // With O_NOFOLLOW a link could not be opened. It has no contents to sync here and is not
    // counted in the totals.
    if (S_ISLNK(st.st_mode)) continue;
    FileDescriptor child(openat(dirfd(dir), name.c_str(),
                                (S_ISDIR(st.st_mode) ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC));
    if (child.get() < 0) {
      status = Status::FromErrno("cannot open " + path + "/" + name, errno);
      break;
    }
    if (S_ISDIR(st.st_mode)) {
      status = syncUnder(std::move(child), path + "/" + name, totals, depth + 1);
      if (!status.ok()) break;
      continue;
    }
    if (fsync(child.get()) != 0) {
      status = Status::FromErrno("cannot write " + path + "/" + name + " to disk", errno);
      break;
    }
    child.reset();
    if (S_ISREG(st.st_mode)) {
      ++totals.files;
      totals.bytes += uint64_t(st.st_size);
    }
  }
  // The folder comes after its entries, so subfolders are synced before the folder that holds
  // them.
  if (status.ok() && fsync(dirfd(dir)) != 0) status = Status::FromErrno("cannot write " + path + " to disk", errno);
  closedir(dir);
  return status;
}

}  // namespace

// True when nothing is left under the name, so a missing entry counts as success. A symbolic link
// is itself unlinked and its target is left alone. The descriptors of subfolders are opened
// relative to their parent, so the walk stays inside the tree.
bool StagingFolder::removeTree(int dirFd, const std::string& name) {
  struct stat st;
  if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return unlinkat(dirFd, name.c_str(), 0) == 0;
  FileDescriptor fd(openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  bool ok = fd.get() >= 0 && removeChildren(std::move(fd), 0);
  return unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) == 0 && ok;
}

// O_NOFOLLOW refuses a link only as the last part of the path; links further up are followed. The
// descriptors opened here serve for all later work, so that work stays with this folder even if
// the path is renamed.
Result<std::shared_ptr<StagingFolder>> StagingFolder::open(const std::string& path) {
  if (g_mkdir_with_parents(path.c_str(), 0700) != 0) return Status::FromErrno("cannot make " + path, errno);
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (fd.get() < 0 || fstat(fd.get(), &st) != 0)
    return Status::FromErrno("cannot open " + path + " (it must be a folder, not a link)", errno);
  if (st.st_uid != geteuid()) return Status::Error(path + " belongs to another user", EPERM);
  if ((st.st_mode & 07777) != 0700) fchmod(fd.get(), 0700);
  FileDescriptor locks = openPrivate(fd.get(), kLocks);
  // When the locks folder failed, work is not tried, which keeps errno from the first failure for
  // the message below.
  FileDescriptor work = locks.get() < 0 ? FileDescriptor() : openPrivate(fd.get(), kWork);
  if (work.get() < 0) return Status::FromErrno("cannot open the private folders in " + path, errno);
  return std::shared_ptr<StagingFolder>(new StagingFolder(path, std::move(fd), std::move(locks), std::move(work)));
}

// With wait false a lock held elsewhere gives EWOULDBLOCK at once, which callers can tell from a
// real failure by its number. The lock lasts as long as the KeyLock returned.
Result<KeyLock> StagingFolder::lock(const std::string& key, bool wait) const {
  if (!validKey(key)) return Status::Error("not a key for staged work: " + key, EINVAL);
  std::string name = key + kLockSuffix;
  // A holder that finishes removes the file, so the one locked must still be the one under the name.
  for (int attempt = 0; attempt < 64; ++attempt) {
    FileDescriptor fd(openat(locksFd_.get(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return Status::FromErrno("cannot open the lock " + path_ + "/" + kLocks + "/" + name, errno);
    if (flockRetrying(fd.get(), wait ? LOCK_EX : LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return Status::Error("another holder has the lock " + name, EWOULDBLOCK);
      return Status::FromErrno("cannot lock " + path_ + "/" + kLocks + "/" + name, errno);
    }
    // Without this check two could hold one key: B wakes with the lock on the file A has just
    // unlinked, while C makes a new file under the name and locks that. B sees that the inodes
    // differ and tries again.
    if (sameFile(fd.get(), locksFd_.get(), name)) return KeyLock(shared_from_this(), key, std::move(fd));
  }
  return Status::Error("cannot hold the lock " + name + ": it keeps changing", EAGAIN);
}

KeyLock::KeyLock(std::shared_ptr<const StagingFolder> staging, std::string key, FileDescriptor fd)
    : staging_(std::move(staging)), key_(std::move(key)), fd_(std::move(fd)) {}
KeyLock::~KeyLock() {
  // Without a descriptor there is no lock to give up, and unlinking the name could take the file
  // from under another holder.
  if (fd_.get() < 0) return;
  // Unlinked while held (fd_ closes after this), so a waiter that wakes finds its file gone and opens
  // the name anew.
  unlinkat(staging_->locksFd_.get(), (key_ + kLockSuffix).c_str(), 0);
}

// Takes the lock of a work folder without waiting. The descriptor is empty when the folder is
// held, gone or not a folder. flock belongs to the open file, so a second claim fails within the
// same process too. The check after the lock catches a folder that a cleanup removed between the
// open and the lock.
FileDescriptor StagingFolder::claim(const std::string& id) const {
  FileDescriptor fd(openat(workFd_.get(), id.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() >= 0 && (flockRetrying(fd.get(), LOCK_EX | LOCK_NB) != 0 || !sameFile(fd.get(), workFd_.get(), id)))
    fd.reset();
  return fd;
}

Result<std::unique_ptr<StagedWork>> StagingFolder::begin(const std::string& key, bool withContent,
                                                         const std::string& note) const {
  if (!validKey(key)) return Status::Error("not a key for staged work: " + key, EINVAL);
  for (int attempt = 0; attempt < 100; ++attempt) {
    char id[17];
    // Two 32-bit numbers in hexadecimal make 16 characters, and the ending zero fills id: 42 and
    // 255 give 0000002a000000ff.
    std::snprintf(id, sizeof id, "%08x%08x", unsigned(g_random_int()), unsigned(g_random_int()));
    // mkdirat both tests and takes the name in one step, so two processes that draw the same id
    // cannot both get the folder.
    if (mkdirat(workFd_.get(), id, 0700) != 0) {
      if (errno == EEXIST) continue;
      return Status::FromErrno("cannot make a folder in " + path_ + "/" + kWork, errno);
    }
    // A cleanup may take a folder between its making and its lock: then it is another id's turn.
    FileDescriptor work = claim(id);
    if (work.get() < 0) continue;
    // From here staged owns the folder, so each error return below destroys it and takes the
    // half-made folder away.
    std::unique_ptr<StagedWork> staged(new StagedWork(shared_from_this(), id, std::move(work)));
    int workFd = staged->workFd_.get();
    std::string keyPath = path_ + "/" + kWork + "/" + id + "/" + kKeyFile;
    std::string text = note.empty() ? key : key + "\n" + note;
    // Only work with a note is synced, since only that can be adopted later; other work is litter
    // after a crash.
    if (Status written = writeNewFile(workFd, kKeyFile, text, keyPath, !note.empty()); !written.ok()) return written;
    if (withContent) {
      if (mkdirat(workFd, kContent, 0755) == 0)
        staged->contentFd_.reset(openat(workFd, kContent, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (staged->content() < 0) return Status::FromErrno("cannot make " + staged->contentPath(), errno);
    }
    return staged;
  }
  return Status::Error("cannot make a fresh folder in " + path_ + "/" + kWork);
}

namespace {
// Whether the work is resumable and was begun or adopted less than `keep` ago.
bool keptForResuming(const std::optional<WorkKey>& found, std::chrono::seconds keep) {
  // With a keep of 3600 seconds, an age of 3599 is kept and 3600 is not; a keep of 0 keeps
  // nothing. An age below zero is not kept either, or a wrong clock could hold the work for as
  // long as its time lies ahead.
  return found && !found->note.empty() && found->age.count() >= 0 && found->age < keep;
}
}  // namespace

// Lists what removeAbandoned would try to remove, and removes nothing. Each claim is let go at the
// end of its turn, so a listed folder may have been adopted or removed by the time the caller
// acts.
std::vector<std::string> StagingFolder::abandoned(std::chrono::seconds keepResumable) const {
  std::vector<std::string> ids;
  for (const std::string& id : FolderEntries(workFd_.get())) {
    FileDescriptor held = claim(id);
    if (held.get() < 0 || keptForResuming(readWorkKey(held.get()), keepResumable)) continue;
    ids.push_back(id);
  }
  return ids;
}

// Returns the first unheld work with this key, this note and a content folder, and removes the
// key's other unheld work. With note "v2" and folders noted "v1", "v2" and "v2", the first and
// third are removed and the second is adopted. A null pointer means that there was none, which is
// not an error.
Result<std::unique_ptr<StagedWork>> StagingFolder::adopt(const std::string& key, const std::string& note) const {
  std::unique_ptr<StagedWork> adopted;
  for (const std::string& id : FolderEntries(workFd_.get())) {
    FileDescriptor held = claim(id);
    if (held.get() < 0) continue;  // at work, in this process or another
    std::optional<WorkKey> found = readWorkKey(held.get());
    if (!found || found->key != key) continue;  // another key's: its own holder decides
    FileDescriptor content(openat(held.get(), kContent, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // Work whose content was already moved out has nothing to resume, so a content folder that
    // cannot be opened counts like a wrong note.
    if (adopted || found->note != note || content.get() < 0) {
      if (!removeTree(workFd_.get(), id))
        return Status::FromErrno("cannot remove " + path_ + "/" + kWork + "/" + id, errno);
      continue;
    }
    // Begun anew now, for the bound of removeAbandoned.
    FileDescriptor keyFile(openat(held.get(), kKeyFile, O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    // Sets the key file's time to now, which readWorkKey turns into the age.
    if (keyFile.get() >= 0) futimens(keyFile.get(), nullptr);
    // held is empty after this, so the memo is opened through the adopted work's own descriptor.
    adopted.reset(new StagedWork(shared_from_this(), id, std::move(held)));
    adopted->contentFd_ = std::move(content);
    FileDescriptor memo(openat(adopted->workFd_.get(), kMemoFile, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    char text[256];
    ssize_t n = memo.get() < 0 ? 0 : read(memo.get(), text, sizeof text);
    if (n > 0) adopted->memo_.assign(text, size_t(n));
  }
  return adopted;
}

// held keeps the folder locked until removeTree is done, so nobody can adopt it halfway. A failure
// ends the loop and returns no list, though folders removed before it stay removed.
Result<std::vector<std::string>> StagingFolder::removeAbandoned(std::chrono::seconds keepResumable) const {
  std::vector<std::string> removed;
  for (const std::string& id : FolderEntries(workFd_.get())) {
    FileDescriptor held = claim(id);
    if (held.get() < 0) continue;  // at work, in this process or another
    if (keptForResuming(readWorkKey(held.get()), keepResumable)) continue;
    if (!removeTree(workFd_.get(), id))
      return Status::FromErrno("cannot remove " + path_ + "/" + kWork + "/" + id, errno);
    removed.push_back(id);
  }
  return removed;
}

// REQUIRES: workFd comes from claim, so that it carries the folder's lock; the lock lasts until
// this object closes it.
StagedWork::StagedWork(std::shared_ptr<const StagingFolder> staging, std::string id, FileDescriptor workFd)
    : staging_(std::move(staging)), id_(std::move(id)), workFd_(std::move(workFd)) {}

StagedWork::~StagedWork() {
  contentFd_.reset();
  scratchFd_.reset();
  // Kept work stays on disk and its lock goes with workFd_, which leaves it for a later adopt or
  // removeAbandoned.
  if (kept_) return;
  // Removed while still locked (workFd_ closes after this), so that no cleanup takes it meanwhile.
  StagingFolder::removeTree(staging_->workFd_.get(), id_);
}

Status StagedWork::setMemo(const std::string& memo) {
  std::string path = staging_->path() + "/" + kWork + "/" + id_ + "/" + kMemoFile;
  FileDescriptor fd(openat(workFd_.get(), kMemoFile, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0 || write(fd.get(), memo.data(), memo.size()) != ssize_t(memo.size()) || fsync(fd.get()) != 0)
    return Status::FromErrno("cannot write " + path, errno);
  // Changed only after the file is written and synced, so after a failure memo_ still has its
  // former value.
  memo_ = memo;
  return Status::OK();
}

// Made on first use and then given again. An existing folder is accepted because adopted work may
// bring one along. The descriptor stays this object's, so the caller must not close it.
Result<int> StagedWork::scratch() {
  if (scratchFd_.get() >= 0) return scratchFd_.get();
  if (mkdirat(workFd_.get(), kScratch, 0700) != 0 && errno != EEXIST)
    return Status::FromErrno("cannot make " + scratchPath(), errno);
  scratchFd_.reset(openat(workFd_.get(), kScratch, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (scratchFd_.get() < 0) return Status::FromErrno("cannot open " + scratchPath(), errno);
  return scratchFd_.get();
}

std::string StagedWork::scratchPath() const { return staging_->path() + "/" + kWork + "/" + id_ + "/" + kScratch; }

std::string StagedWork::contentPath() const { return staging_->path() + "/" + kWork + "/" + id_ + "/" + kContent; }

Result<StagedWork::Totals> StagedWork::sync() const {
  Totals totals;
  // Work without open content succeeds with zero totals.
  if (contentFd_.get() < 0) return totals;
  // Opening "." gives a descriptor with a read position of its own, which syncUnder may close; a
  // dup would share its position with contentFd_.
  FileDescriptor fd(openat(contentFd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return Status::FromErrno("cannot open " + contentPath(), errno);
  if (Status synced = syncUnder(std::move(fd), contentPath(), totals, 0); !synced.ok()) return synced;
  return totals;
}

// Puts the content under `name` in dirFd, which must be on the same file system, as a rename
// cannot cross to another. False means that the name was free, true that something was there and
// was exchanged. Call sync first if the files must be on disk before the name shows them, since
// this syncs only the folders around the rename.
Result<bool> StagedWork::moveOut(int dirFd, const std::string& name, bool exchange) {
  if (contentFd_.get() < 0) return Status::Error("no content to move out of " + contentPath());
  bool replaced = false;
  if (renameat2(workFd_.get(), kContent, dirFd, name.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno != EEXIST || !exchange) return Status::FromErrno("cannot rename " + contentPath(), errno);
    // The exchange is one step, so the name is at no moment missing. What it held is now in the
    // work folder under the content name and goes when the work is removed.
    if (renameat2(workFd_.get(), kContent, dirFd, name.c_str(), RENAME_EXCHANGE) != 0)
      return Status::FromErrno("cannot exchange " + contentPath() + " with what is in its place", errno);
    replaced = true;
  }
  // The descriptor now refers to the folder in its final place; closing it keeps a later sync or
  // moveOut from treating that as staged content.
  contentFd_.reset();
  // From here on the name holds the content; what it held before (if anything) is the work's.
  if (fsync(dirFd) != 0)
    return Status::FromErrno("the folder is in place, but cannot write its rename to disk (a power cut may undo it)",
                             errno);
  fsync(workFd_.get());
  return replaced;
}

// The reverse of moveOut: takes `name` out of dirFd into the work, whose destructor then removes
// it unless the work is kept. The name vanishes in one rename, however large the tree. contentFd_
// stays closed, so sync and moveOut do not see what was taken in.
Status StagedWork::takeIn(int dirFd, const std::string& name) {
  if (contentFd_.get() >= 0) return Status::Error(contentPath() + " holds content already");
  // RENAME_NOREPLACE also refuses when the content name is in use on disk without an open
  // descriptor, as after an exchange in moveOut.
  if (renameat2(dirFd, name.c_str(), workFd_.get(), kContent, RENAME_NOREPLACE) != 0)
    return Status::FromErrno("cannot move " + name + " aside", errno);
  if (fsync(dirFd) != 0) return Status::FromErrno("cannot write the move of " + name + " to disk", errno);
  fsync(workFd_.get());
  return Status::OK();
}
