/*
 * Forks and executes a program with its output sent to a temporary file, then follows it by
 * polling. The parent learns of progress by rereading that file and of the end through running(),
 * which reaps the child and stores its status. Waiting, signalling and destruction all go through
 * running(), so they share that stored status. The free functions at the end pick lines out of
 * text or of a process's memory map, and run a command in one call.
 */
#include "tests/support/shell_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/temp_container.h"

ShellProcess::ShellProcess(std::vector<std::string> argv, std::map<std::string, std::string> env) {
  std::string pattern = TempPattern("tavrel-output");
  // mkstemp replaces the X's in the pattern with the name it chose, so the path is kept only
  // afterwards.
  int fd = ::mkstemp(pattern.data());
  if (fd < 0) throw std::runtime_error("cannot make a file like " + pattern);
  outputPath_ = pattern;
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, STDIN_FILENO);
    // This runs after the fork, so the test's own environment stays as it was.
    for (const auto& [name, value] : env) {
      if (value.empty())
        ::unsetenv(name.c_str());
      else
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    // execv needs the closing null and does not search PATH. It returns only on failure, and the
    // child then ends with 127.
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(fd);
}

ShellProcess::~ShellProcess() {
  if (running()) {
    ::kill(pid_, SIGKILL);
    // Reaps the killed child, which would otherwise stay a zombie.
    wait(10000);
  }
  ::unlink(outputPath_.c_str());
}

bool ShellProcess::running() {
  // A child can be reaped only once, so later calls rely on the stored status; -1 means not yet
  // reaped. Exit code 3 is stored as 3, death by SIGKILL (9) as 137.
  if (status_ != -1) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == 0) return true;
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return false;
}

bool ShellProcess::waitForLine(const std::string& text, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (output().find(text) != std::string::npos) return true;
    // Reads again because the child may have written the text after the first look and then ended.
    if (!running()) return output().find(text) != std::string::npos;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int ShellProcess::wait(int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (running()) {
    // A timeout leaves the child running.
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status_;
}

void ShellProcess::signal(int sig) {
  // A reaped pid may already belong to another process, so it gets no signal.
  if (running()) ::kill(pid_, sig);
}

std::string ShellProcess::output() const { return TempContainer::readFile(outputPath_); }

std::vector<std::string> ShellProcess::lines() const {
  std::vector<std::string> result;
  std::istringstream in(output());
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

std::vector<std::string> ShellProcess::linesWith(const std::string& text) const {
  std::vector<std::string> result;
  for (auto& line : lines())
    if (line.find(text) != std::string::npos) result.push_back(line);
  return result;
}

std::vector<std::string> MappedLibraries(pid_t pid, const std::string& part) {
  std::vector<std::string> found;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(maps, line);) {
    // Searching from the last slash keeps folder names from matching. A library usually has
    // several mappings, hence the check for duplicates.
    size_t slash = line.rfind('/');
    if (slash != std::string::npos && line.find(part, slash) != std::string::npos &&
        std::find(found.begin(), found.end(), line.substr(slash + 1)) == found.end())
      found.push_back(line.substr(slash + 1));
  }
  return found;
}

std::vector<std::string> LinesWith(const std::string& output, const std::string& prefix) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    // The last line may lack a newline.
    if (end == std::string::npos) end = output.size();
    std::string line = output.substr(start, end - start);
    if (line.rfind(prefix, 0) == 0) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

std::string TavrelExecutable() {
  const char* dir = std::getenv("TAVREL_APP_DIR");
  return std::string(dir ? dir : "Tavrel.app") + "/Tavrel";
}

int RunToEnd(const std::vector<std::string>& argv, std::string* output, const std::map<std::string, std::string>& env,
             int timeoutMs) {
  ShellProcess process(argv, env);
  // After a timeout this is -1; the output so far is still appended, and the destructor kills the
  // child.
  int status = process.wait(timeoutMs);
  if (output) *output += process.output();
  return status;
}
