// The control socket is the shell's only door, seen through the real Tavrel executable: another user
// cannot reach it (its folder keeps them out, and past the folder the shell refuses them); clients that
// send too much, too little or nothing at all hold up neither the shell nor other clients; and the
// container, the store and the socket are their user's alone, whatever the umask. (A socket folder
// planted in the shell's way: uikit/application_test.cpp, for the shell and the test application.)
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/uikit/control_socket.h"
#include "tests/support/shell_process.h"
#include "tests/support/temp_container.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kMounted = "app: mounted with";
constexpr uid_t kNobody = 65534;

// A client that sends exactly the bytes a test gives, with no help from the code under test.
class Client {
 public:
  explicit Client(const std::string& socketPath) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) error_ = errno;
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // 0 when connected, else the errno of the connect.
  int error() const { return error_; }
  bool send(const std::string& bytes) {
    for (size_t done = 0; done < bytes.size();) {
      ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  // True when the shell has answered (or closed) already.
  bool answered() {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }
  // What the shell sends until it closes; "(no end)" when that takes longer than `timeoutMs`.
  std::string readToEnd(int timeoutMs = 30000) {
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return text + "(no end)";
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) != 1) continue;
      char buffer[4096];
      ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) return text;
      text.append(buffer, static_cast<size_t>(n));
    }
  }
  std::string exchange(const std::string& request) {
    if (error_ != 0) return std::string("(cannot connect: ") + std::strerror(error_) + ")";
    // A shell that refuses the peer as soon as it connects may answer and close before the request
    // is written; its answer is still there to read.
    if (!send(request)) {
      std::string answer = readToEnd();
      return answer.empty() ? "(not sent)" : answer;
    }
    return readToEnd();
  }

 private:
  int fd_ = -1;
  int error_ = 0;
};

// Runs `body` in a child process as the unprivileged user nobody and returns what it returned.
std::string asNobody(const std::function<std::string()>& body) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return "(no pipe)";
  pid_t child = ::fork();
  if (child == 0) {
    ::close(pipeFds[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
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

class SocketDoor : public ::testing::Test {
 protected:
  std::string socketPath() const { return ControlSocketPath(container_.container()); }

  // Starts the shell with its built-in app and waits until the app has mounted.
  std::unique_ptr<ShellProcess> launch() {
    auto shell = std::make_unique<ShellProcess>(std::vector<std::string>{TavrelExecutable()});
    if (!shell->waitForLine(kMounted)) ADD_FAILURE() << "the shell did not mount its app:\n" << shell->output();
    return shell;
  }

  // A URL sent by this user reaches the running scripts: the main loop and the script thread both work.
  void expectServedAndRunning(ShellProcess& shell, const std::string& url) {
    EXPECT_EQ(Client(socketPath()).exchange("open-url\t" + url + "\n"), "ok\ttrue\n");
    EXPECT_TRUE(shell.waitForLine("app: open url " + url)) << shell.output();
  }

  static void stop(ShellProcess& shell) {
    shell.signal(SIGTERM);
    EXPECT_EQ(shell.wait(), 0) << shell.output();
  }

  TempContainer container_;
};

TEST_F(SocketDoor, AnotherUserCannotReachTheSocketThroughItsFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can act as another user";
  auto shell = launch();
  ASSERT_TRUE(shell->running());
  // The way down to the socket folder is open to everyone; the folder itself is not.
  ASSERT_EQ(::chmod(container_.runtimeDir().c_str(), 0711), 0) << container_.runtimeDir();
  std::string path = socketPath();
  std::string result = asNobody([&] {
    Client client(path);
    return client.error() == 0 ? "connected: " + client.exchange("open-url\ttavrel://intruder\n")
                               : std::string("refused: ") + std::strerror(client.error());
  });
  EXPECT_EQ(result, std::string("refused: ") + std::strerror(EACCES));
  EXPECT_TRUE(shell->linesWith("control request refused").empty()) << "the request reached the shell:\n"
                                                                   << shell->output();
  EXPECT_TRUE(shell->linesWith("tavrel://intruder").empty()) << shell->output();
  expectServedAndRunning(*shell, "tavrel://owner-still-served");
  stop(*shell);
}

TEST_F(SocketDoor, AnotherUserPastTheFolderIsRefusedByTheShellItself) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can act as another user";
  auto shell = launch();
  ASSERT_TRUE(shell->running());
  // As if the folder had been opened by mistake: only the shell's own check of its peer is left.
  for (const std::string& folder : {container_.runtimeDir(), ControlSocketDirectory()})
    ASSERT_EQ(::chmod(folder.c_str(), 0711), 0) << folder;
  ASSERT_EQ(::chmod(socketPath().c_str(), 0666), 0);
  std::string path = socketPath();
  std::string reply = asNobody([&] { return Client(path).exchange("open-url\ttavrel://intruder\n"); });
  EXPECT_EQ(reply, "error\tpeer uid 65534 is not this user\n");
  EXPECT_EQ(shell->linesWith("UIApplication: control request refused: peer uid 65534 is not this user").size(), 1u)
      << shell->output();
  expectServedAndRunning(*shell, "tavrel://owner-still-served");
  EXPECT_TRUE(shell->linesWith("tavrel://intruder").empty()) << "the other user's URL reached the scripts:\n"
                                                             << shell->output();
  stop(*shell);
}

TEST_F(SocketDoor, ClientsThatSendTooMuchTooLittleOrNothingHoldUpNobody) {
  auto shell = launch();
  ASSERT_TRUE(shell->running());
  std::vector<std::unique_ptr<Client>> silent;
  for (int i = 0; i < 32; ++i) {
    silent.push_back(std::make_unique<Client>(socketPath()));
    ASSERT_EQ(silent.back()->error(), 0) << "silent client " << i;
  }
  Client heldOpen(socketPath());
  ASSERT_TRUE(heldOpen.send("open-url\ttavrel://never-finished"));
  Client oversized(socketPath());
  ASSERT_TRUE(oversized.send(std::string(kControlMessageLimit + 4096, 'x')));
  Client cutShort(socketPath());
  ASSERT_TRUE(cutShort.send("open-url\ttavrel://cut"));
  cutShort.shutdownWrite();

  // While all of them are pending, this user's requests and a second start are served.
  expectServedAndRunning(*shell, "tavrel://served-meanwhile");
  std::string out;
  EXPECT_EQ(RunToEnd({TavrelExecutable(), "tavrel://second-start"}, &out), 0) << out;
  EXPECT_TRUE(shell->waitForLine("app: open url tavrel://second-start")) << shell->output();
  EXPECT_FALSE(heldOpen.answered()) << "the held-open client was answered before its time ran out";

  EXPECT_EQ(oversized.readToEnd(), "error\trequest too long\n");
  EXPECT_EQ(cutShort.readToEnd(), "error\trequest cut short (no newline)\n");
  EXPECT_EQ(heldOpen.readToEnd(), "error\ttimed out waiting for the request\n");
  for (auto& client : silent) EXPECT_EQ(client->readToEnd(), "error\ttimed out waiting for the request\n");
  EXPECT_TRUE(shell->linesWith("tavrel://never-finished").empty()) << shell->output();
  EXPECT_TRUE(shell->linesWith("tavrel://cut").empty()) << shell->output();
  expectServedAndRunning(*shell, "tavrel://served-after");
  stop(*shell);
}

TEST_F(SocketDoor, ContainerStoreAndSocketAreTheUsersAloneWhateverTheUmask) {
  mode_t previous = ::umask(0);
  auto shell = launch();
  ::umask(previous);
  ASSERT_TRUE(shell->running());
  struct Expected {
    std::string path;
    mode_t type;
    mode_t mode;
  };
  std::string preferences = container_.container() + "/Library/Preferences";
  std::string store = container_.storePath();
  std::vector<Expected> expected = {
      {container_.container(), S_IFDIR, 0700},
      {container_.container() + "/Library", S_IFDIR, 0700},
      {preferences, S_IFDIR, 0700},
      {store, S_IFREG, 0600},
      {ControlSocketDirectory(), S_IFDIR, 0700},
      {socketPath(), S_IFSOCK, 0600},
      {ControlSocketLockPath(container_.container()), S_IFREG, 0600},
  };
  // The documents folder is made once a downloaded bundle is looked for; the journal files by SQLite.
  if (fs::exists(container_.documents())) expected.push_back({container_.documents(), S_IFDIR, 0700});
  for (const char* journal : {"-wal", "-shm"})
    if (fs::exists(store + journal)) expected.push_back({store + journal, S_IFREG, 0600});
  for (const Expected& e : expected) {
    struct stat st {};
    ASSERT_EQ(::lstat(e.path.c_str(), &st), 0) << e.path;
    EXPECT_EQ(st.st_mode & S_IFMT, e.type) << e.path;
    EXPECT_EQ(st.st_mode & 07777, e.mode) << e.path;
    EXPECT_EQ(st.st_uid, ::geteuid()) << e.path;
  }
  stop(*shell);
}

}  // namespace
