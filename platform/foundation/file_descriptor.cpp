/*
 * Keeps each descriptor with one owner and closes it once; the folder helpers use that owner for
 * their temporary descriptors, so their early returns leak nothing.
 */
#include "platform/foundation/file_descriptor.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

void FileDescriptor::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int FileDescriptor::close() {
  if (fd_ < 0) return 0;
  // Ownership ends before the result is known, so a failed close is reported but never tried
  // again.
  int closed = ::close(std::exchange(fd_, -1));
  return closed == 0 ? 0 : errno;
}

std::vector<std::string> FolderEntries(int dirFd) {
  std::vector<std::string> names;
  // A descriptor of its own: readdir moves the one it reads through.
  FileDescriptor copy(::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* dir = copy.get() < 0 ? nullptr : ::fdopendir(copy.get());
  if (!dir) return names;
  copy.release();  // the stream's now
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

int OpenFolderNoFollow(const std::string& path, int flags) {
  flags |= O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return ::open(path.c_str(), flags);
  // For /a/b/c this opens /a/b without following b, then c relative to that descriptor, so neither
  // name can redirect it.
  FileDescriptor parent(::open(path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (parent.get() < 0) return -1;
  return ::openat(parent.get(), path.c_str() + slash + 1, flags);
}
