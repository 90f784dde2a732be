#include "tools/release_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "bundle_update/install/release_manifest.h"
#include "platform/foundation/regular_file.h"
#include "platform/foundation/text_escaping.h"
#include "platform/net/sha256.h"

namespace device_tool {

namespace {

constexpr const char* kLockFile = ".publish.lock";

std::string joined(const std::string& dir, std::string_view name) { return dir + "/" + std::string(name); }

// The subfolder `name` of `parent`, made when missing if `create`; never a link.
Result<FileDescriptor> openSubfolder(int parent, const std::string& dir, const char* name, bool create) {
  if (create && mkdirat(parent, name, 0755) != 0 && errno != EEXIST)
    return Status::FromErrno("cannot make " + joined(dir, name), errno);
  FileDescriptor fd(openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() >= 0) return fd;
  int error = errno;
  struct stat st {};
  if (error == ENOTDIR || error == ELOOP) {
    if (fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode))
      return Status::Coded(kNotRegular, PrintableText(joined(dir, name)) + " is " + FileKindName(st.st_mode) +
                                            ", not the folder a published folder holds there");
  }
  return Status::FromErrno("cannot open " + joined(dir, name), error);
}

Status notRegular(const std::string& path, mode_t mode) {
  return Status::Coded(kNotRegular, PrintableText(path) + " is " + FileKindName(mode) +
                                        ", not a regular file; a published file must be one (nothing was written)");
}

// The bytes of the regular file `name` in `folder`, never following a link nor waiting on a FIFO;
// nullopt when there is nothing at the name.
Result<std::optional<std::string>> readAt(int folder, const std::string& name, const std::string& shown,
                                          size_t maxBytes) {
  FileDescriptor fd(openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) {
    int error = errno;
    if (error == ENOENT) return std::optional<std::string>();
    struct stat st {};
    if (error == ELOOP || fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
      return notRegular(shown, error == ELOOP ? S_IFLNK : st.st_mode);
    return Status::FromErrno("cannot open " + shown, error);
  }
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return Status::FromErrno("cannot look at " + shown, errno);
  if (!S_ISREG(st.st_mode)) return notRegular(shown, st.st_mode);
  if (static_cast<uint64_t>(st.st_size) > maxBytes)
    return Status::Error(PrintableText(shown) + " holds more than " + std::to_string(maxBytes) + " bytes");
  std::string contents(static_cast<size_t>(st.st_size), '\0');
  size_t length = 0;
  for (;;) {
    if (length == contents.size()) contents.resize(std::min(std::max<size_t>(length * 2, 4096), maxBytes + 1));
    if (length > maxBytes)
      return Status::Error(PrintableText(shown) + " holds more than " + std::to_string(maxBytes) + " bytes");
    ssize_t n = ::read(fd.get(), contents.data() + length, contents.size() - length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Status::FromErrno("cannot read " + shown, errno);
    if (n == 0) break;
    length += static_cast<size_t>(n);
  }
  contents.resize(length);
  return std::optional<std::string>(std::move(contents));
}

Result<std::string> sha256Hex(std::string_view bytes) {
  unsigned char digest[net::kSha256Bytes];
  if (Status hashed = net::sha256(bytes.data(), bytes.size(), digest); !hashed.ok())
    return hashed.withContext("cannot hash: ");
  return HexText(digest, sizeof digest);
}

// Writes all of `contents` to `fd`; 0, or the errno of the failure.
int writeAll(int fd, std::string_view contents) {
  for (size_t done = 0; done < contents.size();) {
    ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : ENOSPC;  // a write of nothing: the disk is full
    done += static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace

Status writeNewFile(const std::string& path, std::string_view contents, mode_t mode) {
  FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (file.get() < 0) return Status::FromErrno("cannot make " + PrintableText(path), errno);
  int error = writeAll(file.get(), contents);
  if (error == 0 && fsync(file.get()) != 0) error = errno;
  if (int closed = file.close(); error == 0) error = closed;
  if (error != 0) {
    unlink(path.c_str());
    return Status::FromErrno("cannot write " + PrintableText(path), error);
  }
  std::string parent = path.find('/') == std::string::npos ? "." : path.substr(0, path.rfind('/') + 1);
  FileDescriptor folder(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0 || fsync(folder.get()) != 0)
    return Status::FromErrno("cannot sync the folder of " + PrintableText(path), errno);
  return Status::OK();
}

Result<PublishedFolder> PublishedFolder::open(const std::string& dir, bool create) {
  PublishedFolder folder;
  folder.path_ = dir;
  if (create && mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
    return Status::FromErrno("cannot make " + PrintableText(dir), errno);
  // DIR itself is the caller's to name, a link included; what is inside it is the folder's own.
  folder.dir_.reset(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.dir_.get() < 0) return Status::FromErrno("cannot open the folder " + PrintableText(dir), errno);
  for (auto [name, fd] :
       {std::pair{release::kFilesFolder, &folder.files_}, std::pair{release::kChannelsFolder, &folder.channels_}}) {
    Result<FileDescriptor> opened = openSubfolder(folder.dir_.get(), dir, name, create);
    if (!opened.ok()) {
      // A folder that was never published into has neither yet: reading it finds no documents.
      if (!create && IsNoSuchFile(opened.status())) continue;
      return opened.status();
    }
    *fd = std::move(opened).value();
  }
  return folder;
}

std::string PublishedFolder::channelDocument(std::string_view channel) {
  return std::string(release::kChannelsFolder) + "/" + std::string(channel) + release::kSignedSuffix;
}

std::string PublishedFolder::keyListDocument() { return release::kKeyListFile; }

std::vector<std::string> PublishedFolder::channels() const {
  std::vector<std::string> names;
  if (channels_.get() < 0) return names;
  const std::string suffix = release::kSignedSuffix;
  for (const std::string& entry : FolderEntries(channels_.get())) {
    if (entry.size() <= suffix.size() || entry.compare(entry.size() - suffix.size(), suffix.size(), suffix) != 0)
      continue;
    std::string name = entry.substr(0, entry.size() - suffix.size());
    if (release::checkChannelName(name).ok()) names.push_back(name);
  }
  return names;
}

std::pair<int, std::string> PublishedFolder::place(const std::string& relative) const {
  for (auto [prefix, fd] :
       {std::pair{release::kFilesFolder, files_.get()}, std::pair{release::kChannelsFolder, channels_.get()}}) {
    std::string start = std::string(prefix) + "/";
    if (relative.compare(0, start.size(), start) == 0) return {fd, relative.substr(start.size())};
  }
  return {dir_.get(), relative};
}

Result<std::optional<std::string>> PublishedFolder::read(const std::string& relative, size_t maxBytes) const {
  auto [folder, name] = place(relative);
  if (folder < 0) return std::optional<std::string>();  // the folder that would hold it is not there yet
  return readAt(folder, name, joined(path_, relative), maxBytes);
}

Status PublishedFolder::writeWhole(int folder, const std::string& name, std::string_view contents) const {
  // Hidden, and of this process alone: a leftover of a killed run is never a published name.
  std::string temporary = "." + name + ".tmp-" + std::to_string(getpid());
  std::string shown = joined(path_, name);
  unlinkat(folder, temporary.c_str(), 0);
  FileDescriptor file(openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (file.get() < 0) return Status::FromErrno("cannot make a temporary file for " + PrintableText(shown), errno);
  int error = writeAll(file.get(), contents);
  // Hosts make a document's ETag and Last-Modified from its size and time in whole seconds: a second
  // change within the second the first was made would look unchanged to every device (a 304). So
  // the new file is always at least a second younger than the one it replaces.
  struct stat before {};
  if (error == 0 && fstatat(folder, name.c_str(), &before, AT_SYMLINK_NOFOLLOW) == 0) {
    struct timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[1]);
    if (times[1].tv_sec <= before.st_mtim.tv_sec) times[1] = {before.st_mtim.tv_sec + 1, 0};
    times[0] = times[1];
    if (futimens(file.get(), times) != 0) error = errno;
  }
  if (error == 0 && fsync(file.get()) != 0) error = errno;
  if (int closed = file.close(); error == 0) error = closed;
  if (error == 0 && renameat(folder, temporary.c_str(), folder, name.c_str()) != 0) error = errno;
  if (error != 0) {
    unlinkat(folder, temporary.c_str(), 0);
    return Status::FromErrno("cannot write " + PrintableText(shown), error);
  }
  // The rename is durable only once the folder is.
  if (fsync(folder) != 0) return Status::FromErrno("cannot sync the folder of " + PrintableText(shown), errno);
  return Status::OK();
}

Result<bool> PublishedFolder::putFile(const std::string& sha256, std::string_view contents) const {
  Status there = checkFile(sha256, contents.size());
  if (there.ok()) return false;
  if (there.code() == kNotRegular) return there;
  // Nothing there, or bytes that are not the file's (a torn copy of another tool): the file goes in.
  if (there.code() != kWrongFile && there.errorNumber() != ENOENT) return there;
  if (Status written = writeWhole(files_.get(), sha256, contents); !written.ok()) return written;
  return true;
}

Status PublishedFolder::checkFile(const std::string& sha256, uint64_t size) const {
  std::string relative = std::string(release::kFilesFolder) + "/" + sha256;
  if (files_.get() < 0) return Status::Error("there is no " + PrintableText(joined(path_, relative)), ENOENT);
  std::string shown = joined(path_, relative);
  struct stat st {};
  if (fstatat(files_.get(), sha256.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return Status::FromErrno("cannot look at " + PrintableText(shown), errno);
  if (!S_ISREG(st.st_mode)) return notRegular(shown, st.st_mode);
  if (static_cast<uint64_t>(st.st_size) != size)
    return Status::Coded(kWrongFile, PrintableText(shown) + " does not hold the file of that hash");
  Result<std::optional<std::string>> bytes = readAt(files_.get(), sha256, shown, size);
  if (!bytes.ok()) return bytes.status();
  if (!*bytes) return Status::Error("there is no " + PrintableText(shown), ENOENT);
  Result<std::string> hex = sha256Hex(**bytes);
  if (!hex.ok()) return hex.status();
  if (*hex != sha256) return Status::Coded(kWrongFile, PrintableText(shown) + " does not hold the file of that hash");
  return Status::OK();
}

Status PublishedFolder::replace(const std::string& relative, const std::optional<std::string>& expected,
                                std::string_view contents) const {
  FileDescriptor lock(openat(dir_.get(), kLockFile, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (lock.get() < 0) return Status::FromErrno("cannot open " + PrintableText(joined(path_, kLockFile)), errno);
  while (flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return Status::FromErrno("cannot lock " + PrintableText(joined(path_, kLockFile)), errno);
  }
  // Read again under the lock: what was read before may be another publisher's by now.
  Result<std::optional<std::string>> now = read(relative, release::kMaxManifestBytes);
  if (!now.ok()) return now.status();
  if (*now != expected) return Status::Coded(kDocumentChanged, PrintableText(joined(path_, relative)) + " changed");
  auto [folder, name] = place(relative);
  return writeWhole(folder, name, contents);
  // The lock goes with its descriptor, after the rename is durable.
}

}  // namespace device_tool
