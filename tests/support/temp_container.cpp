#include "tests/support/temp_container.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdexcept>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

TempContainer::TempContainer() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tavrel-test-XXXXXX").string();
  char* made = ::mkdtemp(pattern.data());
  if (made == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = made;
  if (::mkdir(runtimeDir().c_str(), 0700) != 0) throw std::runtime_error("cannot make " + runtimeDir());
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
  std::error_code ignored;
  // Folders a test made read-only must become writable again before they can go.
  for (auto it = std::filesystem::recursive_directory_iterator(root_, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored))
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                 ignored);
  std::filesystem::remove_all(root_, ignored);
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

StderrCapture::StderrCapture() {
  char pattern[] = "/tmp/tavrel-stderr-XXXXXX";
  int fd = ::mkstemp(pattern);
  path_ = pattern;
  ::fflush(stderr);
  saved_ = ::dup(STDERR_FILENO);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
}

StderrCapture::~StderrCapture() { finish(); }

std::string StderrCapture::finish() {
  if (finished_) return {};
  finished_ = true;
  ::fflush(stderr);
  ::dup2(saved_, STDERR_FILENO);
  ::close(saved_);
  std::string text = TempContainer::readFile(path_);
  ::unlink(path_.c_str());
  return text;
}
