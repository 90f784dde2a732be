#include "platform/foundation/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "platform/foundation/file_descriptor.h"

namespace {

Status notRegular(const std::string& path, mode_t mode) {
  std::string target;
  if (S_ISLNK(mode)) {
    char buffer[4096];
    ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
    if (n > 0) target = " to " + std::string(buffer, static_cast<size_t>(n));
  }
  return Status::Error(path + " is " + FileKindName(mode) + target + ", not a regular file");
}

Status tooLarge(const std::string& path, size_t maxBytes) {
  return Status::Error(path + " holds more than " + std::to_string(maxBytes) + " bytes, the most it may hold");
}

}  // namespace

Result<std::string> ReadRegularFile(const std::string& path, size_t maxBytes) {
  // lstat first: what is not a regular file is refused unopened (opening a device can act on it).
  struct stat named {};
  if (::lstat(path.c_str(), &named) != 0) return Status::FromErrno("cannot look at " + path, errno);
  if (!S_ISREG(named.st_mode)) return notRegular(path, named.st_mode);

  // What was opened counts, not what lstat saw: the name may have been swapped meanwhile.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) {
    int error = errno;
    if (error == ELOOP) return notRegular(path, S_IFLNK);
    return Status::FromErrno("cannot open " + path, error);
  }
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return Status::FromErrno("cannot look at " + path, errno);
  if (!S_ISREG(opened.st_mode)) return notRegular(path, opened.st_mode);
  if (static_cast<uint64_t>(opened.st_size) > maxBytes) return tooLarge(path, maxBytes);
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    return Status::FromErrno("cannot read " + path, errno);

  // The file may grow while it is read: the limit holds for what is read, not for what fstat said.
  std::string contents(std::min(static_cast<size_t>(opened.st_size), maxBytes) + 1, '\0');
  size_t length = 0;
  for (;;) {
    if (length == contents.size()) {
      if (length > maxBytes) return tooLarge(path, maxBytes);
      contents.resize(std::min(std::max<size_t>(length * 2, 4096), maxBytes + 1));
    }
    ssize_t n = ::read(fd.get(), contents.data() + length, contents.size() - length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Status::FromErrno("cannot read " + path, errno);
    if (n == 0) break;
    length += static_cast<size_t>(n);
  }
  if (length > maxBytes) return tooLarge(path, maxBytes);
  contents.resize(length);
  return contents;
}

// Only lstat or open of the path gives ENOENT here; every other failure has another number or none.
bool IsNoSuchFile(const Status& status) { return !status.ok() && status.errorNumber() == ENOENT; }

const char* FileKindName(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a file";
}
