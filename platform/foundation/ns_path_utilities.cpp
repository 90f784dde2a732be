#include "platform/foundation/ns_path_utilities.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

std::string homeDirectory() {
  const char* home = std::getenv("HOME");
  return home && *home ? home : "/";
}

}  // namespace

std::string NSApplicationContainerPath() {
  // The XDG rule: an unset, empty or relative XDG_DATA_HOME means ~/.local/share.
  const char* data = std::getenv("XDG_DATA_HOME");
  std::string base = data && data[0] == '/' ? std::string(data) : homeDirectory() + "/.local/share";
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base + "/Tavrel";
}

namespace {

// What stands in the way at `path`, a part of `asked`: something that is no folder has its name.
Status notAFolder(const std::string& path, const std::string& asked) {
  struct stat st {};
  bool link = ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  std::string what = link ? "a symbolic link that leads to no folder" : "not a folder";
  return Status::Error(path == asked ? "something that is " + what + " has its name" : path + " is " + what, ENOTDIR);
}

// The folders from the outermost missing one in; the error names the part of `asked` that failed.
Status makeFolders(const std::string& path, const std::string& asked) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? Status::OK() : notAFolder(path, asked);
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0)
    if (Status parent = makeFolders(path.substr(0, slash), asked); !parent.ok()) return parent;
  if (::mkdir(path.c_str(), 0700) == 0) return Status::OK();
  int error = errno;
  // Made meanwhile by another process, or a name that stat(2) could not follow (a dangling link).
  if (error == EEXIST)
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? Status::OK() : notAFolder(path, asked);
  return path == asked ? Status::Error(std::strerror(error), error) : Status::FromErrno(path, error);
}

// What makeFolders would find in its way, without making anything: ok when `path` is a folder or
// could be made as one.
Status lookAtFolders(const std::string& path, const std::string& asked) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? Status::OK() : notAFolder(path, asked);
  int error = errno;
  if (error != ENOENT)
    return path == asked ? Status::Error(std::strerror(error), error) : Status::FromErrno(path, error);
  // A dangling link has a name that stat(2) cannot follow: it stands in the way as makeFolders finds it.
  if (::lstat(path.c_str(), &st) == 0) return notAFolder(path, asked);
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return Status::OK();
  return lookAtFolders(path.substr(0, slash), asked);
}

std::atomic<bool> gMakeNothing{false};

}  // namespace

Status NSCreateDirectoryPath(const std::string& path) {
  return makeFolders(path, path).withContext("cannot make the folder " + path + ": ");
}

void NSDirectoryLookupsMakeNothing() { gMakeNothing.store(true); }

Result<std::string> NSContainerDirectoryPath(NSSearchPathDirectory directory) {
  std::string path = NSApplicationContainerPath() + (directory == NSDocumentDirectory ? "/Documents" : "/Library");
  Status found = gMakeNothing.load() ? lookAtFolders(path, path).withContext("cannot use the folder " + path + ": ")
                                     : NSCreateDirectoryPath(path);
  if (!found.ok()) return found;
  return path;
}

std::vector<std::string> NSSearchPathForDirectoriesInDomains(NSSearchPathDirectory directory,
                                                             NSSearchPathDomainMask /*domains*/, bool expandTilde) {
  // A path that is no folder would have callers resolve their files beside it, in another folder.
  Result<std::string> found = NSContainerDirectoryPath(directory);
  if (!found.ok()) return {};
  std::string path = *found;
  if (!expandTilde) {
    std::string home = homeDirectory();
    if (home != "/" && path.compare(0, home.size() + 1, home + "/") == 0) path = "~" + path.substr(home.size());
  }
  return {path};
}
