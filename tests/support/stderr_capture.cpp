/*
 * Points descriptor 2 at an unlinked temporary file and reads it back through a separate
 * descriptor, so the text can be had during the capture and after it. finish() restores the real
 * standard error once; the destructor goes through it too, whether or not a test stopped the
 * capture earlier.
 */
#include "tests/support/stderr_capture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <sstream>
#include <stdexcept>

#include "tests/support/temp_container.h"

namespace {

// Sanitizer runtimes export this.
extern "C" void __sanitizer_set_report_fd(void* fd) __attribute__((weak));

void sendSanitizerReportsTo(int fd) {
  // The weak symbol is null when no sanitizer runtime is linked in, and the call is then skipped.
  if (__sanitizer_set_report_fd) __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
}

}  // namespace

StderrCapture::StderrCapture() {
  std::string pattern = TempPattern("tavrel-stderr");
  int fd = ::mkstemp(pattern.data());
  if (fd < 0) throw std::runtime_error("cannot make a file like " + pattern);
  // Gone from the folder at once, so that a test process the fatal path ends leaves nothing behind;
  // the capture reads it through a descriptor of its own.
  reader_ = ::open(pattern.c_str(), O_RDONLY | O_CLOEXEC);
  ::unlink(pattern.c_str());
  if (reader_ < 0) {
    ::close(fd);
    throw std::runtime_error("cannot read back the standard error capture");
  }
  // Text still buffered from before the capture goes to the real standard error, not into the
  // file.
  std::fflush(stderr);
  saved_ = ::dup(STDERR_FILENO);
  sendSanitizerReportsTo(saved_);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
}

StderrCapture::~StderrCapture() {
  // Read before finish(), which sets the flag.
  bool wasCapturing = !finished_;
  std::string captured = finish();
  if (wasCapturing && !captured.empty() && ::testing::Test::HasFailure()) {
    std::string framed = "--- log of this test ---\n" + captured + "--- end of log ---\n";
    [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, framed.data(), framed.size());
  }
  ::close(reader_);
}

std::string StderrCapture::finish() {
  if (finished_) return {};
  finished_ = true;
  // Flushed while descriptor 2 is still the file, so that buffered text lands in the capture.
  std::fflush(stderr);
  ::dup2(saved_, STDERR_FILENO);
  // Must come before saved_ is closed, or reports would go to a closed descriptor.
  sendSanitizerReportsTo(STDERR_FILENO);
  ::close(saved_);
  return text();
}

std::string StderrCapture::text() const {
  std::string result;
  char buffer[8192];
  for (off_t offset = 0;;) {
    // Reads at an explicit offset, so each call starts at the first byte again and leaves no
    // position behind for the next.
    ssize_t n = ::pread(reader_, buffer, sizeof buffer, offset);
    if (n <= 0) break;
    result.append(buffer, static_cast<size_t>(n));
    offset += n;
  }
  return result;
}

std::vector<std::string> StderrCapture::lines() const {
  std::vector<std::string> result;
  std::istringstream in(text());
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

std::vector<std::string> StderrCapture::linesWith(const std::string& fragment) const {
  std::vector<std::string> result;
  for (auto& line : lines())
    if (line.find(fragment) != std::string::npos) result.push_back(line);
  return result;
}
