/*
 * Runs the device tool for tests, with captured output or on a pseudo-terminal where its question
 * can be answered, and builds the bundles and URLs they use. Both ways of running return one
 * `ToolRun`, whose output the tests search directly or through `JsonMember`. `JsonMember` and
 * `Entries` report something missing as empty instead of failing. TAVREL_APP_DIR and
 * TAVREL_FIXTURES must be set before the helpers that read them are called.
 */
#include "tests/tools/devtool_support.h"

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "tests/support/shell_process.h"

ToolRun Tool(std::vector<std::string> arguments, const std::map<std::string, std::string>& env) {
  arguments.insert(arguments.begin(), TAVREL_DEVICE_TOOL);
  ToolRun run;
  run.status = RunToEnd(arguments, &run.output, env);
  return run;
}

// The child gets the pseudo-terminal as its standard input, output and error, so `output` holds
// them interleaved and, with the terminal's default settings, the echoed input too. If the
// question never appears, `input` is never typed.
ToolRun ToolOnTerminal(std::vector<std::string> arguments, const std::string& input) {
  arguments.insert(arguments.begin(), TAVREL_DEVICE_TOOL);
  int terminal = -1;
  pid_t pid = ::forkpty(&terminal, nullptr, nullptr, nullptr);
  if (pid < 0) throw std::runtime_error("forkpty failed");
  if (pid == 0) {
    std::vector<char*> argv;
    for (auto& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ToolRun run;
  bool typed = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    pollfd p{terminal, POLLIN, 0};
    // The wait is limited to 50 ms so that the deadline below is checked even while the tool
    // prints nothing.
    if (::poll(&p, 1, 50) > 0) {
      char buffer[4096];
      ssize_t n = ::read(terminal, buffer, sizeof buffer);
      // On Linux the end shows as -1 with EIO, not as 0, once the other side is closed.
      if (n <= 0) break;  // the tool ended and the terminal closed
      run.output.append(buffer, static_cast<size_t>(n));
    }
    // Type only once the question is on the screen, as a person would.
    if (!typed && run.output.find("[y/N]") != std::string::npos) {
      std::string line = input + "\n";
      if (::write(terminal, line.data(), line.size()) != static_cast<ssize_t>(line.size())) break;
      typed = true;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      break;
    }
  }
  ::close(terminal);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Same scheme as a shell: exit code 77 stays 77, and a run killed at the deadline gives 128 + 9
  // = 137.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

// Works on the text, not on parsed JSON: the key must stand on its own line indented by exactly
// two spaces, so nested members are not found. The result is key and value without the trailing
// comma, such as `"files": 3`.
std::string JsonMember(const std::string& json, const std::string& key) {
  std::string start = "\n  \"" + key + "\": ";
  size_t at = json.find(start);
  if (at == std::string::npos) return {};
  at += 3;  // the newline and the indentation
  // The value ends where the next top-level member or the closing brace begins.
  size_t end = at;
  for (;;) {
    end = json.find('\n', end);
    // Lines of a nested array start with four spaces or with "  ]", which match neither ending, so
    // the array is returned whole.
    if (end == std::string::npos || json.compare(end, 4, "\n  \"") == 0 || json.compare(end, 2, "\n}") == 0) break;
    ++end;
  }
  std::string member = json.substr(at, end == std::string::npos ? std::string::npos : end - at);
  if (!member.empty() && member.back() == ',') member.pop_back();
  return member;
}

std::string BuiltInBundleURL() { return "file://" + std::string(std::getenv("TAVREL_APP_DIR")) + "/main.jsbundle"; }

std::string DownloadedBundleURL(const TempContainer& container, const std::string& name) {
  return "file://" + container.documents() + "/bundles/" + name + "/index.ios.bundle";
}

void MakeBundleFolder(const std::string& folder, const std::string& script) {
  TempContainer::writeFile(folder + "/index.ios.bundle", script);
}

// Both values go between the quotes unescaped, so they must hold no quote, backslash or newline.
std::string ProbeScript(const std::string& name, const std::string& mode) {
  return "const probe = { name: \"" + name + "\", mode: \"" + mode + "\" };\n" +
         TempContainer::readFile(std::string(std::getenv("TAVREL_FIXTURES")) + "/e2e/probe.js");
}

std::vector<std::string> Entries(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator(folder, error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error))
    names.push_back(it->path().filename().string());
  // Directory order is unspecified; sorting by bytes lets tests compare whole lists.
  std::sort(names.begin(), names.end());
  return names;
}
