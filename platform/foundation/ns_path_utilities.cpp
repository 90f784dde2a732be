#include "platform/foundation/ns_path_utilities.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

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

bool NSCreateDirectoryPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !NSCreateDirectoryPath(path.substr(0, slash))) return false;
  return ::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

std::vector<std::string> NSSearchPathForDirectoriesInDomains(NSSearchPathDirectory directory,
                                                             NSSearchPathDomainMask /*domains*/, bool expandTilde) {
  std::string path = NSApplicationContainerPath() + (directory == NSDocumentDirectory ? "/Documents" : "/Library");
  // A path that is no folder would have callers resolve their files beside it, in another folder.
  if (!NSCreateDirectoryPath(path)) return {};
  if (!expandTilde) {
    std::string home = homeDirectory();
    if (home != "/" && path.compare(0, home.size() + 1, home + "/") == 0) path = "~" + path.substr(home.size());
  }
  return {path};
}
