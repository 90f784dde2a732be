// Runs a real executable as a child process for end-to-end tests: its standard output and error go to
// a file that the test reads while it runs. Waits are bounded by generous timeouts; a timeout fails
// the test's expectation rather than measuring anything.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

class ShellProcess {
 public:
  // Starts `argv` with the parent's environment plus `env` (an empty value unsets the variable).
  explicit ShellProcess(std::vector<std::string> argv, std::map<std::string, std::string> env = {});
  ~ShellProcess();  // kills the process if it still runs
  ShellProcess(const ShellProcess&) = delete;
  ShellProcess& operator=(const ShellProcess&) = delete;

  // True once a line containing `text` has been written; false when the process ended or the timeout
  // passed first.
  bool waitForLine(const std::string& text, int timeoutMs = 30000);
  // The exit status, 128 + the signal for a process ended by a signal, or -1 on timeout.
  int wait(int timeoutMs = 30000);
  void signal(int sig);
  bool running();

  std::string output() const;
  std::vector<std::string> lines() const;
  // The lines that contain `text`.
  std::vector<std::string> linesWith(const std::string& text) const;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  std::string outputPath_;
};

// The shared libraries mapped into process `pid` whose file names contain `part`, each once.
std::vector<std::string> MappedLibraries(pid_t pid, const std::string& part);
// The lines of `output` that begin with `prefix`, in order.
std::vector<std::string> LinesWith(const std::string& output, const std::string& prefix);

// The path of the built package's executable, Tavrel.app/Tavrel.
std::string TavrelExecutable();
// Runs a command to its end and returns its exit status; its output is appended to `output`.
int RunToEnd(const std::vector<std::string>& argv, std::string* output = nullptr,
             const std::map<std::string, std::string>& env = {}, int timeoutMs = 60000);
