// What the world around the real Tavrel executable may do to it, and what the shell does then: a flood
// of idle control clients, standard descriptors left closed by the parent, one container spelled three
// ways, a SIGTERM as soon as the start shows any sign of life. Each case is a row: what is done, the
// status it must end with, and how long a wait may take before it counts as a hang.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/control/control_server.h"
#include "platform/control/control_socket.h"
#include "tests/support/raw_client.h"
#include "tests/support/shell_process.h"
#include "tests/support/temp_container.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kMounted = "app: mounted with";

std::string deviceTool() {
  return (fs::path(TavrelExecutable()).parent_path().parent_path() / "tavrel-device").string();
}

// The shell run through `sh -c SCRIPT`, where the script ends with `exec "$0"`: how a parent that
// closes descriptors or lowers limits starts it.
std::vector<std::string> throughShell(const std::string& script) {
  return {"/bin/sh", "-c", script, TavrelExecutable()};
}

std::string descriptorTarget(pid_t pid, int fd) {
  std::error_code error;
  fs::path target = fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), error);
  return error ? "(closed)" : target.string();
}

struct Hostile {
  std::string name;
  // Does the harm and checks what must hold meanwhile; returns the status the case ends with.
  int (*run)(TempContainer& container, int boundMs);
  int expectedStatus;
  int boundMs;  // the longest any one wait may take before it counts as a hang
};
void PrintTo(const Hostile& c, std::ostream* os) { *os << c.name; }

int stop(ShellProcess& shell, int boundMs) {
  shell.signal(SIGTERM);
  return shell.wait(boundMs);
}

// 1,100 idle clients at a shell started with the soft descriptor limit many systems give (1024): a
// reload during the flood reads its bundle, the tool is answered or refused with its documented
// status, and the log says little about it.
int idleFlood(TempContainer& container, int boundMs) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_max < 1200) {
    ADD_FAILURE() << "the flood needs 1,200 descriptors; the hard limit is " << limit.rlim_max;
    return -1;
  }
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);

  TempContainer::writeFile(container.documents() + "/bundles/hello/index.ios.bundle",
                           "tavrel.registerComponent(\"Tavrel\", () => console.log(\"hello: running\"));\n");
  ShellProcess shell(throughShell("ulimit -Sn 1024 || exit 99; exec \"$0\""));
  if (!shell.waitForLine(kMounted, boundMs)) {
    ADD_FAILURE() << shell.output();
    return -1;
  }
  std::string socketPath = ControlSocketPath(container.container());
  // Connected before the flood, so the request that leads to the reload is not one of those kept waiting.
  RawClient installer(socketPath, false);
  EXPECT_TRUE(installer.connected());
  // As fast as the shell takes them: a refused connect is tried again until 1,100 are held, or until
  // the shell has taken none for a while (a shell that limits its clients).
  std::vector<std::unique_ptr<RawClient>> flood;
  for (int refusedInARow = 0; flood.size() < 1100 && refusedInARow < 2000;) {
    auto client = std::make_unique<RawClient>(socketPath, false);
    if (!client->connected()) {
      ++refusedInARow;
      ::usleep(100);
      continue;
    }
    refusedInARow = 0;
    flood.push_back(std::move(client));
  }

  std::string toolOutput;
  int toolStatus = RunToEnd({deviceTool(), "orientations"}, &toolOutput, {}, boundMs);
  EXPECT_TRUE(toolStatus == 0 || toolStatus == 69) << "status " << toolStatus << ":\n" << toolOutput;

  EXPECT_EQ(installer.exchange("open-url\ttavrel://install?bundle=hello\n", boundMs), "ok\ttrue\n");
  EXPECT_TRUE(shell.waitForLine("hello: running", boundMs)) << "the reload did not run the bundle:\n" << shell.output();
  flood.clear();
  // Served again once the flood is gone.
  Result<ControlReply> after =
      ControlExchange(socketPath, ControlOrientations{}, static_cast<unsigned>(boundMs / 1000));
  EXPECT_TRUE(after.ok()) << after.status().message();

  EXPECT_TRUE(shell.linesWith("Too many open files").empty()) << shell.output();
  // One line when the limit is first reached, one for each client that was served and timed out.
  EXPECT_LE(shell.lines().size(), 3 * ControlServer::kClientLimit + 40) << shell.output();
  return stop(shell, boundMs);
}

// The shell run with some of its standard descriptors closed: each is /dev/null, and the instance
// lock, which would otherwise be the first file opened in its place, takes no log line.
int closedDescriptors(TempContainer& container, int boundMs, const std::string& closing,
                      const std::vector<int>& closed) {
  ShellProcess shell(throughShell("exec " + closing + "; exec \"$0\""));
  // Its log may go nowhere now; the socket answering means the launch is done.
  std::string socketPath = ControlSocketPath(container.container());
  Result<ControlReply> served = Status::Error("the shell ended before it answered");
  for (int waited = 0; waited < boundMs && shell.running(); waited += 20) {
    served = ControlExchange(socketPath, ControlOrientations{}, 1);
    if (served.ok()) break;
    ::usleep(20 * 1000);
  }
  EXPECT_TRUE(served.ok()) << served.status().message();
  for (int fd : closed) EXPECT_EQ(descriptorTarget(shell.pid(), fd), "/dev/null") << "descriptor " << fd;
  std::string lockPath = ControlSocketLockPath(container.container());
  EXPECT_EQ(TempContainer::readFile(lockPath), "") << lockPath;
  int status = stop(shell, boundMs);
  EXPECT_EQ(TempContainer::readFile(lockPath), "") << lockPath;
  return status;
}
int standardErrorClosed(TempContainer& container, int boundMs) {
  return closedDescriptors(container, boundMs, "2>&-", {2});
}
int allStandardClosed(TempContainer& container, int boundMs) {
  return closedDescriptors(container, boundMs, "0<&- 1>&- 2>&-", {0, 1, 2});
}

// One container as $C/data, $C//data and a link to $C/data: the first spelling runs the instance,
// the second hands its URL to it, the tool reaches it through the third, and a start through the third
// without a URL is refused as a second instance (its status is the case's).
int threeSpellings(TempContainer& container, int boundMs) {
  std::string base = container.dataHome();
  fs::create_directory(base + "/data");
  fs::create_directory_symlink(base + "/data", base + "/link");
  std::map<std::string, std::string> plain{{"XDG_DATA_HOME", base + "/data"}};
  std::map<std::string, std::string> doubled{{"XDG_DATA_HOME", base + "//data"}};
  std::map<std::string, std::string> linked{{"XDG_DATA_HOME", base + "/link"}};

  ShellProcess shell({TavrelExecutable()}, plain);
  if (!shell.waitForLine(kMounted, boundMs)) {
    ADD_FAILURE() << shell.output();
    return -1;
  }
  std::string output;
  EXPECT_EQ(RunToEnd({TavrelExecutable(), "tavrel://doubled"}, &output, doubled, boundMs), 0) << output;
  EXPECT_TRUE(shell.waitForLine("app: open url tavrel://doubled", boundMs)) << shell.output();
  output.clear();
  EXPECT_EQ(RunToEnd({deviceTool(), "open-url", "tavrel://linked"}, &output, linked, boundMs), 0) << output;
  EXPECT_TRUE(shell.waitForLine("app: open url tavrel://linked", boundMs)) << shell.output();
  output.clear();
  int status = RunToEnd({TavrelExecutable()}, &output, linked, boundMs);
  EXPECT_EQ(stop(shell, boundMs), 0) << shell.output();
  return status;
}

// SIGTERM as soon as the start has made anything outside itself (its socket folder), several times:
// the loop ends it, never the signal's default action.
int earlySigterm(TempContainer& /*container*/, int boundMs) {
  std::string folder = ControlSocketDirectory();
  for (int trial = 0; trial < 8; ++trial) {
    fs::remove_all(folder);
    ShellProcess shell({TavrelExecutable()});
    struct stat st {};
    while (::stat(folder.c_str(), &st) != 0 && shell.running()) {
    }
    shell.signal(SIGTERM);
    int status = shell.wait(boundMs);
    if (status != 0) {
      ADD_FAILURE() << "trial " << trial << ":\n" << shell.output();
      return status;
    }
  }
  return 0;
}

class HostileClients : public ::testing::TestWithParam<Hostile> {
 protected:
  TempContainer container_;
};

TEST_P(HostileClients, EndWithTheirStatusAndHarmNobody) {
  const Hostile& c = GetParam();
  EXPECT_EQ(c.run(container_, c.boundMs), c.expectedStatus);
}

INSTANTIATE_TEST_SUITE_P(Table, HostileClients,
                         ::testing::Values(Hostile{"IdleFlood", idleFlood, 0, 30000},
                                           Hostile{"StandardErrorClosed", standardErrorClosed, 0, 30000},
                                           Hostile{"StandardDescriptorsClosed", allStandardClosed, 0, 30000},
                                           Hostile{"ThreeSpellingsOfOneContainer", threeSpellings, 69, 30000},
                                           Hostile{"SigtermAtOnce", earlySigterm, 0, 30000}),
                         [](const ::testing::TestParamInfo<Hostile>& info) { return info.param.name; });

}  // namespace
