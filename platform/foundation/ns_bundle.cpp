/*
 * Finds the folder of the running executable and looks up resource files in it. A mutex guards an
 * override path; while that is not empty, mainBundle answers for it in place of the executable's
 * folder.
 */
#include "platform/foundation/ns_bundle.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <mutex>

namespace {

std::mutex gMainBundleMutex;
std::string gMainBundleOverride;

std::string executableFolder() {
  char buffer[PATH_MAX];
  // readlink writes no terminating NUL, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return ".";
  std::string path(buffer, static_cast<size_t>(n));
  size_t slash = path.find_last_of('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

const NSBundle& NSBundle::mainBundle() {
  static const NSBundle executableBundle(executableFolder());
  // Each thread has its own copy, so a path set by another thread cannot change a bundle while it
  // is being read. A later call in the same thread may overwrite it.
  thread_local NSBundle overridden{""};
  std::lock_guard lock(gMainBundleMutex);
  if (gMainBundleOverride.empty()) return executableBundle;
  overridden = NSBundle(gMainBundleOverride);
  return overridden;
}

void NSBundle::setMainBundlePath(std::string path) {
  std::lock_guard lock(gMainBundleMutex);
  gMainBundleOverride = std::move(path);
}

std::optional<NSURL> NSBundle::URLForResource(std::string_view name, std::string_view extension) const {
  std::string file = path_ + "/" + std::string(name);
  if (!extension.empty()) file += "." + std::string(extension);
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return NSURL::fileURLWithPath(file);
}
