#include "tools/running_shell.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/control/control_socket.h"
#include "platform/foundation/ns_path_utilities.h"

namespace device_tool {

namespace {

// Whether process `pid` has the file `lock` open. /proc/locks names a file by its superblock's device,
// which is not what stat(2) answers on every filesystem (a btrfs subvolume has a device of its own):
// there the inode number alone matches, and the holder's descriptors tell whether it is this file.
bool holdsOpen(long pid, const struct stat& lock) {
  std::error_code error;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end; !error && it != end;
       it.increment(error)) {
    struct stat st {};
    if (::stat(it->path().c_str(), &st) == 0 && st.st_dev == lock.st_dev && st.st_ino == lock.st_ino) return true;
  }
  return false;
}

// The holder of the lock `st` in one reading of /proc/locks.
Result<std::optional<pid_t>> holderIn(const struct stat& st) {
  std::ifstream locks("/proc/locks");
  if (!locks) return Status::FromErrno("cannot read /proc/locks", errno);
  char wanted[64];
  std::snprintf(wanted, sizeof wanted, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  std::string inode = ":" + std::to_string(static_cast<unsigned long long>(st.st_ino));
  // Lines look like "1: FLOCK  ADVISORY  WRITE 4242 fe:00:10954098 0 EOF"; waiters have a "->".
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, file;
    long pid = 0;
    if (!(fields >> number >> kind) || kind != "FLOCK") continue;
    if (!(fields >> mode >> access >> pid >> file)) continue;
    if (file == wanted) return std::optional<pid_t>(static_cast<pid_t>(pid));
    bool sameInode = file.size() > inode.size() && file.compare(file.size() - inode.size(), inode.size(), inode) == 0;
    if (sameInode && holdsOpen(pid, st)) return std::optional<pid_t>(static_cast<pid_t>(pid));
  }
  return std::optional<pid_t>();
}

}  // namespace

Result<std::optional<pid_t>> runningShellPid() {
  // /proc/locks names the holder of every lock; reading it takes no lock, so a shell that is just
  // starting never finds its instance lock taken by this look.
  struct stat st {};
  std::string lockPath = ControlSocketLockPath(NSApplicationContainerPath());
  // lstat: the shell never takes a lock through a link, so a link there leads to no shell's lock.
  if (::lstat(lockPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::optional<pid_t>();
  // The kernel lists the locks a page at a time, each page as the locks stand then: a lock can slip
  // between two pages while other processes take and drop theirs. So a holder not seen is looked for
  // again before the answer is "none".
  for (int reading = 0;; ++reading) {
    Result<std::optional<pid_t>> holder = holderIn(st);
    if (!holder.ok() || *holder || reading == 2) return holder;
  }
}

}  // namespace device_tool
