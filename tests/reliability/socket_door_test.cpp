// The control socket is the shell's only door, seen through the real Tavrel executable: clients that
// send too much, too little or nothing at all hold up neither the shell nor other clients. (Another
// user at the door, the modes whatever the umask, a folder planted in the socket's way:
// uikit/application_test.cpp, for the shell and the test application alike.)
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/control/control_socket.h"
#include "tests/support/raw_client.h"
#include "tests/support/shell_process.h"
#include "tests/support/temp_container.h"

namespace {

constexpr const char* kMounted = "app: mounted with";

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
    EXPECT_EQ(RawClient(socketPath()).exchange("open-url\t" + url + "\n"), "ok\ttrue\n");
    EXPECT_TRUE(shell.waitForLine("app: open url " + url)) << shell.output();
  }

  static void stop(ShellProcess& shell) {
    shell.signal(SIGTERM);
    EXPECT_EQ(shell.wait(), 0) << shell.output();
  }

  TempContainer container_;
};

TEST_F(SocketDoor, ClientsThatSendTooMuchTooLittleOrNothingHoldUpNobody) {
  auto shell = launch();
  ASSERT_TRUE(shell->running());
  std::vector<std::unique_ptr<RawClient>> silent;
  for (int i = 0; i < 32; ++i) {
    silent.push_back(std::make_unique<RawClient>(socketPath()));
    ASSERT_TRUE(silent.back()->connected()) << "silent client " << i;
  }
  RawClient heldOpen(socketPath());
  ASSERT_TRUE(heldOpen.send("open-url\ttavrel://never-finished"));
  RawClient oversized(socketPath());
  ASSERT_TRUE(oversized.send(std::string(kControlMessageLimit + 4096, 'x')));
  RawClient cutShort(socketPath());
  ASSERT_TRUE(cutShort.send("open-url\ttavrel://cut"));
  cutShort.shutdownWrite();

  // While all of them are pending, this user's requests and a second start are served.
  expectServedAndRunning(*shell, "tavrel://served-meanwhile");
  std::string out;
  EXPECT_EQ(RunToEnd({TavrelExecutable(), "tavrel://second-start"}, &out), 0) << out;
  EXPECT_TRUE(shell->waitForLine("app: open url tavrel://second-start")) << shell->output();
  EXPECT_FALSE(heldOpen.readable()) << "the held-open client was answered before its time ran out";

  EXPECT_EQ(oversized.readToEnd(), "error\trequest too long\n");
  EXPECT_EQ(cutShort.readToEnd(), "error\trequest cut short (no newline)\n");
  EXPECT_EQ(heldOpen.readToEnd(), "error\ttimed out waiting for the request\n");
  for (auto& client : silent) EXPECT_EQ(client->readToEnd(), "error\ttimed out waiting for the request\n");
  EXPECT_TRUE(shell->linesWith("tavrel://never-finished").empty()) << shell->output();
  EXPECT_TRUE(shell->linesWith("tavrel://cut").empty()) << shell->output();
  expectServedAndRunning(*shell, "tavrel://served-after");
  stop(*shell);
}

}  // namespace
