// A raw client of a control socket that sends exactly the bytes a test gives, with no help from the
// code under test, and a way to act as another user.
#pragma once

#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

class RawClient {
 public:
  // With `wait` false the connect does not wait: the system refuses it at once when the listener's
  // backlog is full, which a flood of clients expects.
  explicit RawClient(const std::string& socketPath, bool wait = true) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (wait ? 0 : SOCK_NONBLOCK), 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) error_ = errno;
  }
  ~RawClient() { close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return error_ == 0; }
  // 0 when connected, else the errno of the connect.
  int error() const { return error_; }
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
  std::string exchange(const std::string& request, int timeoutMs = 20000) {
    if (error_ != 0) return "(not sent)";
    // An instance that refuses the peer as soon as it connects may answer and close before the
    // request is written; its answer is still there to read.
    if (!send(request)) {
      std::string answer = readToEnd(timeoutMs).value_or("");
      return answer.empty() ? "(not sent)" : answer;
    }
    return readToEnd(timeoutMs).value_or("(no reply)");
  }

 private:
  int fd_ = -1;
  int error_ = 0;
};

// Runs `body` in a child process as the unprivileged user nobody (65534) and returns what it returned.
// REQUIRES: root.
inline std::string AsNobody(const std::function<std::string()>& body) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return "(no pipe)";
  pid_t child = ::fork();
  if (child == 0) {
    ::close(pipeFds[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    std::string result = body();
    ssize_t written = ::write(pipeFds[1], result.data(), result.size());
    ::_exit(written == static_cast<ssize_t>(result.size()) ? 0 : 3);
  }
  ::close(pipeFds[1]);
  std::string result;
  char buffer[512];
  for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) result.append(buffer, static_cast<size_t>(n));
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return "(child failed with status " + std::to_string(status) + ")";
  return result;
}
