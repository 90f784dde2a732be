// End-to-end support for the application loop's tests: the test application (uikit_test_app) run in a
// temporary container, and a raw client of its control socket that sends exactly the bytes a test
// gives, with no help from the code under test.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/uikit/control_socket.h"
#include "tests/support/shell_process.h"
#include "tests/support/temp_container.h"

inline constexpr const char* kServingLine = "UIApplication: serving the control socket";

class RawClient {
 public:
  explicit RawClient(const std::string& socketPath) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawClient() { close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  bool send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // True when something (data or the end) can be read now, without waiting.
  bool readable() {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }
  // Everything the peer sends until it closes, or nothing when that takes longer than `timeoutMs`.
  std::optional<std::string> readToEnd(int timeoutMs = 20000) {
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) != 1) continue;
      char buffer[4096];
      ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n < 0 && errno == ECONNRESET) return text;
      if (n <= 0) return text;
      text.append(buffer, static_cast<size_t>(n));
    }
  }
  // Sends `request` and returns the whole reply.
  std::string exchange(const std::string& request) {
    if (!connected_) return "(not sent)";
    // An instance that refuses the peer as soon as it connects may answer and close before the
    // request is written; its answer is still there to read.
    if (!send(request)) {
      std::string answer = readToEnd().value_or("");
      return answer.empty() ? "(not sent)" : answer;
    }
    return readToEnd().value_or("(no reply)");
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

class RunningApp : public ::testing::Test {
 protected:
  static std::string appPath() { return TAVREL_UIKIT_TEST_APP; }

  std::string socketPath() const { return ControlSocketPath(container_.container()); }

  // Starts the test application with `arguments`; nothing when it did not reach its loop.
  std::unique_ptr<ShellProcess> launch(std::vector<std::string> arguments = {},
                                       std::map<std::string, std::string> env = {}) {
    arguments.insert(arguments.begin(), appPath());
    auto process = std::make_unique<ShellProcess>(arguments, env);
    if (!process->waitForLine(kServingLine)) {
      ADD_FAILURE() << "the application did not start serving:\n" << process->output();
      return nullptr;
    }
    return process;
  }

  std::string exchange(const std::string& request) { return RawClient(socketPath()).exchange(request); }

  TempContainer container_;
};
