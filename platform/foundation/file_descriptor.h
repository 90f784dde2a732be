// Owners of what the kernel hands out: a descriptor that is closed when its owner goes, and the names
// in a folder read through a descriptor.
//
// REQUIRES: nothing; any thread, one owner at a time.
#pragma once

#include <string>
#include <utility>
#include <vector>

// Closes its descriptor when it goes; -1 owns nothing.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  ~FileDescriptor() { reset(); }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  int get() const { return fd_; }
  // Gives the descriptor up to the caller, who closes it.
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);
  // Closes the descriptor now and says whether close(2) succeeded, for a file whose writing is not
  // done until it is closed; 0, or the errno of the failure. Owns nothing afterwards.
  int close();

 private:
  int fd_;
};

// Opens the folder `path` with `flags` (O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC added), following a link
// neither at its own name nor at its parent's: for a folder that must be the container's own, not a
// way out of it. -1 with errno set when it cannot.
int OpenFolderNoFollow(const std::string& path, int flags);

// The names in the folder `dirFd` ("." and ".." left out), sorted; none when it cannot be read. The
// descriptor itself is left as it was.
std::vector<std::string> FolderEntries(int dirFd);
