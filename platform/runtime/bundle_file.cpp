/*
 * Turns a path into one open descriptor, then checks and reads the bundle through that descriptor
 * alone. A path below the given folder is resolved from the opened folder by openat2, or one
 * component at a time where that call is unavailable; other paths take a plain open. The opening
 * helpers answer -1 with the reason in errno, which the caller copies before building a message.
 * The search for a link runs only after a failed open, to word the error.
 */
#include "platform/runtime/bundle_file.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/foundation/file_descriptor.h"
#include "platform/foundation/regular_file.h"

namespace {

// O_NONBLOCK keeps the open of a FIFO from waiting for a writer; it is cleared once fstat has
// shown a regular file.
constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;

// Empty parts are dropped, so "a//b/" gives "a" and "b"; "." and ".." are kept as parts.
std::vector<std::string> components(const std::string& relative) {
  std::vector<std::string> parts;
  for (size_t at = 0; at <= relative.size();) {
    size_t slash = relative.find('/', at);
    if (slash == std::string::npos) slash = relative.size();
    if (slash > at) parts.push_back(relative.substr(at, slash - at));
    at = slash + 1;
  }
  return parts;
}

// Where the kernel has no openat2(2): one component at a time, none of them followed if it is a link.
int openWalking(int folder, const std::string& relative) {
  std::vector<std::string> parts = components(relative);
  if (parts.empty()) {
    errno = ENOENT;
    return -1;
  }
  // A duplicate, so that this function owns what it closes and the caller's folder stays open.
  FileDescriptor at(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
  for (size_t i = 0; i < parts.size(); ++i) {
    // Refused even where it would stay below the folder, as in "a/../b". EXDEV is also what
    // openat2 answers for a path that leaves it.
    if (parts[i] == "..") {
      errno = EXDEV;
      return -1;
    }
    bool last = i + 1 == parts.size();
    // A link in the middle fails with ENOTDIR, because of O_DIRECTORY, and a link at the end with
    // ELOOP; the caller looks for a link after either.
    int fd = ::openat(at.get(), parts[i].c_str(),
                      last ? kOpenFlags | O_NOFOLLOW : O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    if (last) return fd;
    at = FileDescriptor(fd);
  }
  return -1;
}

int openBeneath(int folder, const std::string& relative) {
  open_how how{};
  how.flags = kOpenFlags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd = ::syscall(SYS_openat2, folder, relative.c_str(), &how, sizeof how);
  // A kernel before 5.6 lacks the call; a seccomp filter that does not know it may answer EPERM.
  if (fd < 0 && (errno == ENOSYS || errno == EPERM)) return openWalking(folder, relative);
  return static_cast<int>(fd);
}

// The first symbolic link on the way from `folder` to `relative`, as a path below `beneath`.
std::optional<std::string> firstLink(int folder, const std::string& beneath, const std::string& relative) {
  std::string walked;
  for (const std::string& part : components(relative)) {
    walked += (walked.empty() ? "" : "/") + part;
    struct stat st {};
    // Shorter prefixes come first: for "a/b" it looks at "a", then "a/b", so the parts before the
    // last were already seen not to be links.
    if (::fstatat(folder, walked.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    if (S_ISLNK(st.st_mode)) return beneath + "/" + walked;
  }
  return std::nullopt;
}

}  // namespace

Result<std::string> ReadBundleFile(const std::string& path, const std::string& beneath) {
  FileDescriptor fd;
  // The slash check keeps "/data/app2/x" from counting as below "/data/app".
  bool below = !beneath.empty() && path.size() > beneath.size() + 1 && path.compare(0, beneath.size(), beneath) == 0 &&
               path[beneath.size()] == '/';
  if (below) {
    FileDescriptor folder(OpenFolderNoFollow(beneath, O_PATH));
    if (folder.get() < 0) {
      int error = errno;
      if (error == ENOTDIR || error == ELOOP)
        return Status::Error("the folder " + beneath + " or the one above it is not a folder of the container's own (" +
                             std::strerror(error) + "), and no link to one is followed");
      return Status::FromErrno("cannot open the folder " + beneath, error);
    }
    std::string relative = path.substr(beneath.size() + 1);
    fd = FileDescriptor(openBeneath(folder.get(), relative));
    if (fd.get() < 0) {
      int error = errno;
      // These codes have other causes too, such as a plain file used as a folder; when no link is
      // found, the errno message below is given.
      if (error == ELOOP || error == ENOTDIR || error == EXDEV) {
        if (std::optional<std::string> link = firstLink(folder.get(), beneath, relative))
          return Status::Error(*link + " is a symbolic link, and no link below " + beneath + " is followed");
      }
      return Status::FromErrno("cannot open " + path, error);
    }
  } else {
    fd = FileDescriptor(::open(path.c_str(), kOpenFlags));
    if (fd.get() < 0) return Status::FromErrno("cannot open " + path, errno);
  }

  // What was opened, not what the path names now: another process may have swapped it meanwhile.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Status::FromErrno("cannot look at " + path, errno);
  if (!S_ISREG(st.st_mode)) return Status::Error(path + " is " + FileKindName(st.st_mode) + ", not a regular file");
  auto tooLarge = [&](uint64_t size) {
    return Status::Error(path + " holds " + std::to_string(size) + " bytes or more, over the limit of " +
                         std::to_string(kMaxBundleBytes) + " bytes (256 MiB) for a bundle");
  };
  if (static_cast<uint64_t>(st.st_size) > kMaxBundleBytes) return tooLarge(static_cast<uint64_t>(st.st_size));
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    return Status::FromErrno("cannot read " + path, errno);

  // The file may grow while it is read: the limit holds for what is read, not for what fstat said.
  std::string contents;
  // One spare byte lets an unchanged file end without growing the buffer: 10 bytes fill 10 of 11,
  // and the next read returns 0.
  contents.resize(static_cast<size_t>(st.st_size) + 1);
  size_t length = 0;
  for (;;) {
    if (length == contents.size()) {
      if (length > kMaxBundleBytes) return tooLarge(length);
      // The cap is one byte over the limit, so filling it proves the file too large, and the check
      // above returns before a resize that could not grow.
      contents.resize(std::min<size_t>(std::max<size_t>(length * 2, 4096), kMaxBundleBytes + 1));
    }
    ssize_t n = ::read(fd.get(), contents.data() + length, contents.size() - length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Status::FromErrno("cannot read " + path, errno);
    if (n == 0) break;
    length += static_cast<size_t>(n);
  }
  if (length > kMaxBundleBytes) return tooLarge(length);
  contents.resize(length);
  return contents;
}
