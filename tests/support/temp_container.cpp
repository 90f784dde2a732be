/*
 * Makes the throwaway folders a test runs in and points the process environment at them until the
 * test ends. TempContainer gets its runtime folder from a ShortTempFolder, makes another for data,
 * then saves and overwrites the two XDG variables; its destructor puts them back before the
 * folders go. The environment belongs to the whole process, so containers that overlap must end in
 * the reverse order of their making.
 */
#include "tests/support/temp_container.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/control/control_socket.h"

namespace {

// What a control socket's path adds to its runtime folder: "/tavrel/control-<16 hex digits>.sock".
constexpr size_t kSocketName = sizeof "/tavrel/control-0123456789abcdef.sock" - 1;
// The suffix is 37 bytes, so a limit of 107 would leave 70 for the folder.
constexpr size_t kRuntimeDirLimit = kControlSocketPathLimit - kSocketName;

void removeTree(const std::string& root) {
  // Destructors call this, so errors are dropped instead of thrown.
  std::error_code ignored;
  // Folders a test made read-only must become writable again before they can go.
  for (auto it = std::filesystem::recursive_directory_iterator(root, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored))
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                 ignored);
  std::filesystem::remove_all(root, ignored);
}

}  // namespace

bool OpenToOthers(const std::string& folder) {
  // Climbs until a path is its own parent, which is "/". A relative path gives false at the latest
  // at "", where stat fails.
  for (std::filesystem::path p = folder;; p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
    if (p == p.parent_path()) return true;
  }
}

std::string TempPattern(const std::string& name) {
  return (std::filesystem::temp_directory_path() / (name + "-XXXXXX")).string();
}

ShortTempFolder::ShortTempFolder(const std::string& prefix, size_t maxLength) {
  std::string pattern = TempPattern(prefix);
  // mkdtemp fills in the X's in place, so the pattern is as long as the final path. The parent is
  // checked because the folder does not exist yet.
  if (pattern.size() > maxLength || !OpenToOthers(std::filesystem::path(pattern).parent_path().string()))
    pattern = std::string(P_tmpdir) + "/" + prefix + "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a folder like " + pattern);
  path_ = pattern;
}

ShortTempFolder::~ShortTempFolder() { removeTree(path_); }

TempContainer::TempContainer() : runtime_("tavrel-run", kRuntimeDirLimit) {
  std::string pattern = TempPattern("tavrel-test");
  char* made = ::mkdtemp(pattern.data());
  if (made == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = made;
  // The flag tells an unset variable from an empty one, so the destructor can unset it again.
  if (const char* p = std::getenv("XDG_DATA_HOME")) {
    previous_ = p;
    hadPrevious_ = true;
  }
  ::setenv("XDG_DATA_HOME", root_.c_str(), 1);
  if (const char* p = std::getenv("XDG_RUNTIME_DIR")) {
    previousRuntime_ = p;
    hadPreviousRuntime_ = true;
  }
  ::setenv("XDG_RUNTIME_DIR", runtimeDir().c_str(), 1);
}

TempContainer::~TempContainer() {
  if (hadPrevious_)
    ::setenv("XDG_DATA_HOME", previous_.c_str(), 1);
  else
    ::unsetenv("XDG_DATA_HOME");
  if (hadPreviousRuntime_)
    ::setenv("XDG_RUNTIME_DIR", previousRuntime_.c_str(), 1);
  else
    ::unsetenv("XDG_RUNTIME_DIR");
  removeTree(root_);
}

void TempContainer::writeFile(const std::string& path, const std::string& contents) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
}

std::string TempContainer::readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}
