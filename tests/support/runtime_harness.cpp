#include "tests/support/runtime_harness.h"

#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "tests/support/temp_container.h"

// Sanitizer runtimes export this; a report written while standard error is captured would otherwise
// be lost with the capture when the sanitizer ends the process.
extern "C" void __sanitizer_set_report_fd(void* fd) __attribute__((weak));

namespace {

void sendSanitizerReportsTo(int fd) {
  if (__sanitizer_set_report_fd) __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
}

// Wakes the loop now and then, so that a condition another thread made true is looked at again.
class Tick {
 public:
  Tick() : id_(g_timeout_add(2, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr)) {}
  ~Tick() { g_source_remove(id_); }

 private:
  guint id_;
};

}  // namespace

bool RunMainLoopUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  Tick tick;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, TRUE);
  }
  return true;
}

void RunMainLoopFor(std::chrono::milliseconds duration) {
  auto end = std::chrono::steady_clock::now() + duration;
  RunMainLoopUntil([&] { return std::chrono::steady_clock::now() >= end; }, duration * 2);
}

// --- ScriptedDelegate

ScriptedDelegate::ScriptedDelegate(std::vector<std::optional<NSURL>> answers) : answers_(answers.begin(), answers.end()) {}

void ScriptedDelegate::answerNext(std::optional<NSURL> answer) {
  std::lock_guard lock(mutex_);
  answers_.push_back(std::move(answer));
}

std::optional<NSURL> ScriptedDelegate::bundleURLForBridge(ScriptBridge& bridge) {
  std::optional<NSDictionary> options = bridge.launchOptions();
  std::lock_guard lock(mutex_);
  threads_.push_back(std::this_thread::get_id());
  launchOptions_.push_back(std::move(options));
  if (!answers_.empty()) {
    last_ = answers_.front();
    answers_.pop_front();
  }
  return last_;
}

int ScriptedDelegate::questions() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(threads_.size());
}

std::vector<std::thread::id> ScriptedDelegate::questionThreads() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

std::vector<std::optional<NSDictionary>> ScriptedDelegate::launchOptionsSeen() const {
  std::lock_guard lock(mutex_);
  return launchOptions_;
}

// --- LogCapture

LogCapture::LogCapture() {
  std::string pattern = TempPattern("tavrel-log");
  int fd = ::mkstemp(pattern.data());
  if (fd < 0) throw std::runtime_error("cannot make a file like " + pattern);
  // Gone from the folder at once, so that a test process the fatal path ends leaves nothing behind;
  // the capture reads it through a descriptor of its own.
  reader_ = ::open(pattern.c_str(), O_RDONLY);
  ::unlink(pattern.c_str());
  if (reader_ < 0) throw std::runtime_error("cannot read back the log capture");
  std::fflush(stderr);
  saved_ = ::dup(STDERR_FILENO);
  sendSanitizerReportsTo(saved_);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
}

LogCapture::~LogCapture() {
  std::fflush(stderr);
  ::dup2(saved_, STDERR_FILENO);
  sendSanitizerReportsTo(STDERR_FILENO);
  ::close(saved_);
  std::string captured = text();
  if (!captured.empty()) {
    std::string framed = "--- log of this test ---\n" + captured + "--- end of log ---\n";
    [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, framed.data(), framed.size());
  }
  ::close(reader_);
}

std::string LogCapture::text() const {
  std::string result;
  char buffer[8192];
  for (off_t offset = 0;;) {
    ssize_t n = ::pread(reader_, buffer, sizeof buffer, offset);
    if (n <= 0) break;
    result.append(buffer, static_cast<size_t>(n));
    offset += n;
  }
  return result;
}

std::vector<std::string> LogCapture::lines() const {
  std::vector<std::string> result;
  std::istringstream in(text());
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

std::vector<std::string> LogCapture::linesWith(const std::string& fragment) const {
  std::vector<std::string> result;
  for (auto& line : lines())
    if (line.find(fragment) != std::string::npos) result.push_back(line);
  return result;
}

// --- Fixtures

std::string RuntimeFixturePath(const std::string& name) {
  const char* fixtures = std::getenv("TAVREL_FIXTURES");
  if (!fixtures) throw std::runtime_error("TAVREL_FIXTURES is not set");
  return std::string(fixtures) + "/runtime/" + name;
}

NSURL RuntimeFixtureURL(const std::string& name) { return NSURL::fileURLWithPath(RuntimeFixturePath(name)); }
