/*
 * Gives each key a locked work folder and publishes the finished folder into the parent by rename.
 * StagingFolder::open checks the folder and clears leftovers, begin takes the key's lock before
 * making an entry, and the StagedWork it returns owns both until it is destroyed. Cleanup and new
 * work take the same per-key lock, which keeps one from deleting the other's files. Once open
 * holds the two folder descriptors, later steps name entries relative to them rather than by full
 * path.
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
#include <vector>

namespace {

constexpr const char* kLockSuffix = ".lock";

std::string errnoText(int error) { return std::strerror(error); }

// With no dot or slash allowed, a key cannot leave the folder, and the last dot of an entry's name
// is where its key ends.
bool validKey(const std::string& key) {
  if (key.empty() || key.size() > 128) return false;
  for (char c : key)
    if (!g_ascii_isalnum(c) && c != '-' && c != '_') return false;
  return true;
}

// The lock of `key`, taken without waiting: its descriptor, -1 when another holder has it (errno
// EWOULDBLOCK) or it cannot be opened. The file must still be the one under the name once locked, as a
// holder that finishes removes it.
int takeLock(int dirFd, const std::string& key) {
  std::string name = key + kLockSuffix;
  for (int attempt = 0; attempt < 8; ++attempt) {
    int fd = openat(dirFd, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    // flock belongs to the open file description, so a second open in this same process is refused
    // as well.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      // close may change errno, which begin reads to tell a busy key from a failure.
      int error = errno;
      close(fd);
      errno = error;
      return -1;
    }
    // A holder may unlink the file between our open and our flock. We would then lock a nameless
    // inode while another caller locks a new file of that name, so device and inode must match;
    // otherwise try again.
    struct stat held, named;
    if (fstat(fd, &held) == 0 && fstatat(dirFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino && S_ISREG(held.st_mode))
      return fd;
    close(fd);
  }
  // Begin reports this as busy too.
  errno = EAGAIN;
  return -1;
}

void dropLock(int dirFd, const std::string& key, int fd) {
  // Unlink while the lock is still held: after close, another caller could own the name and would
  // lose its lock file.
  unlinkat(dirFd, (key + kLockSuffix).c_str(), 0);
  close(fd);
}

bool removeChildren(int fd, int depth) {
  if (depth > 64) return false;
  DIR* dir = fdopendir(fd);
  if (!dir) {
    close(fd);
    return false;
  }
  // Names are gathered before anything is deleted, since readdir need not be consistent while its
  // folder changes.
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
      int child = openat(dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      // The removal stands left of `&& ok`, so an earlier failure does not stop the remaining
      // entries from being removed.
      ok = child >= 0 && removeChildren(child, depth + 1) && ok;
      ok = unlinkat(dirfd(dir), name.c_str(), AT_REMOVEDIR) == 0 && ok;
    } else {
      ok = unlinkat(dirfd(dir), name.c_str(), 0) == 0 && ok;
    }
  }
  closedir(dir);
  return ok;
}

}  // namespace

bool StagingFolder::removeTree(int dirFd, const std::string& name) {
  struct stat st;
  // A name that is already gone counts as removed.
  if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return unlinkat(dirFd, name.c_str(), 0) == 0;
  int fd = openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  bool ok = fd >= 0 && removeChildren(fd, 0);
  return unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) == 0 && ok;
}

std::shared_ptr<StagingFolder> StagingFolder::open(const std::string& parent, const std::string& name,
                                                   std::string& error) {
  if (g_mkdir_with_parents(parent.c_str(), 0700) != 0) {
    error = "cannot make " + parent + ": " + errnoText(errno);
    return nullptr;
  }
  int parentFd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parentFd < 0) {
    error = "cannot open " + parent + ": " + errnoText(errno);
    return nullptr;
  }
  std::string path = parent + "/" + name;
  // EEXIST is accepted here because the open and the owner check below judge whatever stands
  // there.
  if (mkdirat(parentFd, name.c_str(), 0700) != 0 && errno != EEXIST) {
    error = "cannot make " + path + ": " + errnoText(errno);
    close(parentFd);
    return nullptr;
  }
  int fd = openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    error = "cannot open " + path + " (it must be a folder, not a link): " + errnoText(errno);
    if (fd >= 0) close(fd);
    close(parentFd);
    return nullptr;
  }
  if (st.st_uid != geteuid()) {
    error = path + " belongs to another user";
    close(fd);
    close(parentFd);
    return nullptr;
  }
  // The mask covers the setuid, setgid and sticky bits too: 02700 is reset to 0700, as is a mode
  // the umask narrowed.
  if ((st.st_mode & 07777) != 0700) fchmod(fd, 0700);
  std::shared_ptr<StagingFolder> folder(new StagingFolder(path, parentFd, fd));
  folder->removeAbandoned();
  return folder;
}

StagingFolder::~StagingFolder() {
  close(fd_);
  close(parentFd_);
}

void StagingFolder::removeAbandoned() const {
  // A fresh open has its own read position, and closedir can close it while fd_ stays usable.
  int copy = openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return;
  DIR* dir = fdopendir(copy);
  if (!dir) {
    close(copy);
    return;
  }
  std::vector<std::string> names;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  for (const std::string& name : names) {
    // "abc.00ff12" gives the key "abc", and so does "abc.lock".
    size_t dot = name.rfind('.');
    if (dot == std::string::npos) continue;
    std::string key = name.substr(0, dot);
    if (!validKey(key)) continue;
    int lock = takeLock(fd_, key);
    if (lock < 0) continue;  // at work, in this process or another
    // For a leftover lock file there is no tree to remove; dropLock deletes it.
    if (name.substr(dot) != kLockSuffix) removeTree(fd_, name);
    dropLock(fd_, key, lock);
  }
}

std::unique_ptr<StagedWork> StagingFolder::begin(const std::string& key, std::string& error, bool& busy) const {
  busy = false;
  if (!validKey(key)) {
    error = "not a key for staged work: " + key;
    return nullptr;
  }
  int lock = takeLock(fd_, key);
  if (lock < 0) {
    busy = errno == EWOULDBLOCK || errno == EAGAIN;
    error = busy ? "another download of it is under way"
                 : "cannot lock " + path_ + "/" + key + kLockSuffix + ": " + errnoText(errno);
    return nullptr;
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[8];
    // Six hex digits and the terminator take 7 of the 8 bytes, and can never spell the lock
    // suffix.
    std::snprintf(suffix, sizeof suffix, "%06x", unsigned(g_random_int() & 0xffffff));
    std::string entry = key + "." + suffix;
    if (mkdirat(fd_, entry.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      error = "cannot make a folder in " + path_ + ": " + errnoText(errno);
      break;
    }
    int folder = openat(fd_, entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) {
      error = "cannot open " + path_ + "/" + entry + ": " + errnoText(errno);
      removeTree(fd_, entry);
      break;
    }
    // The work takes over both descriptors, and its shared pointer keeps the staging folder's
    // descriptors open as long as it lives.
    return std::unique_ptr<StagedWork>(new StagedWork(shared_from_this(), key, lock, entry, folder));
  }
  if (error.empty()) error = "cannot make a fresh folder in " + path_;
  dropLock(fd_, key, lock);
  return nullptr;
}

StagedWork::StagedWork(std::shared_ptr<const StagingFolder> staging, std::string key, int lockFd, std::string entry,
                       int folderFd)
    : staging_(std::move(staging)),
      key_(std::move(key)),
      lockFd_(lockFd),
      entry_(std::move(entry)),
      folderFd_(folderFd) {}

StagedWork::~StagedWork() {
  close(folderFd_);
  // The lock goes last, so nobody can start on the key or clean up the entry during this removal.
  if (!entry_.empty()) StagingFolder::removeTree(staging_->fd(), entry_);
  dropLock(staging_->fd(), key_, lockFd_);
}

std::optional<std::string> StagedWork::commit(const std::string& name, bool& replaced) {
  replaced = false;
  if (entry_.empty()) return "committed already";
  // This covers the folder's own entries; the contents of files in it need a sync by whoever
  // writes them.
  if (fsync(folderFd_) != 0) return "cannot sync " + staging_->path() + "/" + entry_ + ": " + errnoText(errno);
  int from = staging_->fd(), to = staging_->parentFd();
  // NOREPLACE fails with EEXIST when the name is taken, which is how `replaced` is learned. The
  // exchange then swaps both names at once, so a reader never finds the name missing.
  if (renameat2(from, entry_.c_str(), to, name.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno != EEXIST) return "cannot rename the download into place: " + errnoText(errno);
    if (renameat2(from, entry_.c_str(), to, name.c_str(), RENAME_EXCHANGE) != 0)
      return "cannot exchange the download with what is in its place: " + errnoText(errno);
    replaced = true;
  }
  // From here on the name holds the new folder; what it held before (if anything) is the entry now.
  if (replaced) StagingFolder::removeTree(from, entry_);
  // Empty tells the destructor that no folder is left to remove, and makes a second commit return
  // early.
  entry_.clear();
  // The rename changed entries in both folders, so each is synced.
  fsync(to);
  fsync(from);
  return std::nullopt;
}
