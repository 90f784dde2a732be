// The real Tavrel executable, started in a temporary container: the launch sequence, the events of the
// operating system and the ways the process ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "platform/control/control_socket.h"
#include "tests/support/bundle_record.h"
#include "tests/support/shell_process.h"
#include "tests/support/temp_container.h"

namespace {

constexpr const char* kMounted = "app: mounted with";

class Shell : public ::testing::Test {
 protected:
  std::unique_ptr<ShellProcess> launch(std::vector<std::string> args = {}, std::map<std::string, std::string> env = {},
                                       const std::string& executable = TavrelExecutable()) {
    args.insert(args.begin(), executable);
    return std::make_unique<ShellProcess>(args, env);
  }

  // Runs the device tool to its end; returns its status and keeps its output.
  int device(std::vector<std::string> args, std::string* output = nullptr) {
    args.insert(args.begin(), std::filesystem::path(TavrelExecutable()).parent_path().parent_path() / "tavrel-device");
    return RunToEnd(args, output);
  }

  // A package of its own: a copy of the executable, with `bundle` as its main.jsbundle when given.
  std::string package(const std::optional<std::string>& bundle) {
    std::string dir = container_.dataHome() + "/Custom.app";
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file(TavrelExecutable(), dir + "/Tavrel");
    if (bundle) TempContainer::writeFile(dir + "/main.jsbundle", *bundle);
    return dir + "/Tavrel";
  }

  static size_t indexOf(const std::vector<std::string>& lines, const std::string& text) {
    for (size_t i = 0; i < lines.size(); ++i)
      if (lines[i].find(text) != std::string::npos) return i;
    return SIZE_MAX;
  }

  TempContainer container_;
};

TEST_F(Shell, FirstLaunchConfiguresCastingThenResetsTheStoreBeforeTheRootViewThenMounts) {
  auto shell = launch();
  ASSERT_TRUE(shell->waitForLine(kMounted)) << shell->output();
  auto lines = shell->lines();
  size_t cast = indexOf(lines, "Cast: shared context set");
  size_t reset = indexOf(lines, "JsBundleUpdate: Binary version changed, resetting settings");
  size_t using_ = indexOf(lines, "JsBundleUpdate: using=null");
  size_t window = indexOf(lines, "UIWindow: key and visible");
  size_t mounted = indexOf(lines, kMounted);
  ASSERT_NE(cast, SIZE_MAX) << shell->output();
  EXPECT_LT(cast, reset);
  EXPECT_LT(reset, using_);
  EXPECT_LT(using_, window);
  EXPECT_LT(window, mounted);
  EXPECT_NE(lines[mounted].find("app: mounted with {}"), std::string::npos) << lines[mounted];
  EXPECT_EQ(BundleRecord::stored(), BundleRecord::installed("default", "default", -1));
  shell->signal(SIGTERM);
  EXPECT_EQ(shell->wait(), 0);
}

TEST_F(Shell, RootViewBackgroundFollowsTheOperatingSystemVersion) {
  struct Case {
    const char* version;
    const char* background;
  } cases[] = {{"12.4", "background white"},
               {"13.0", "background systemBackgroundColor"},
               {"17.2", "background systemBackgroundColor"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    auto shell = launch({}, {{"TAVREL_OS_VERSION", c.version}, {"TAVREL_SCREEN_BOUNDS", "320x568"}});
    ASSERT_TRUE(shell->waitForLine("UIWindow: key and visible")) << shell->output();
    auto window = shell->linesWith("UIWindow: key and visible");
    EXPECT_NE(window[0].find("frame 0 0 320 568"), std::string::npos) << window[0];
    EXPECT_NE(window[0].find(c.background), std::string::npos) << window[0];
    shell->signal(SIGINT);
    EXPECT_EQ(shell->wait(), 0);
  }
}

TEST_F(Shell, LinksReachTheScriptsAtLaunchAndWhileRunning) {
  auto shell = launch({"tavrel://hello?x=1"});
  ASSERT_TRUE(shell->waitForLine("app: launched with url tavrel://hello?x=1")) << shell->output();

  std::string out;
  EXPECT_EQ(RunToEnd({TavrelExecutable(), "tavrel://second"}, &out), 0) << out;
  EXPECT_TRUE(shell->waitForLine("app: open url tavrel://second")) << shell->output();

  // Only a web-browsing activity is passed on, as its web page URL.
  EXPECT_EQ(device({"continue-activity", "com.example.other", "https://example.com/other"}, &out), 0) << out;
  EXPECT_EQ(device({"continue-activity", "browsing-web", "https://example.com/page"}, &out), 0) << out;
  EXPECT_TRUE(shell->waitForLine("app: open url https://example.com/page")) << shell->output();
  EXPECT_TRUE(shell->linesWith("example.com/other").empty()) << shell->output();
  // The launch URL belongs to the first start only: the app logged it once.
  EXPECT_EQ(shell->linesWith("app: launched with url").size(), 1u);
  shell->signal(SIGTERM);
  EXPECT_EQ(shell->wait(), 0);
}

TEST_F(Shell, OrientationsAreAllUntilAScriptLocksOne) {
  std::string fixtures = std::getenv("TAVREL_FIXTURES");
  auto shell = launch({}, {}, package(TempContainer::readFile(fixtures + "/e2e/orientation_app.js")));
  ASSERT_TRUE(shell->waitForLine("orientation app: mounted")) << shell->output();
  std::string out;
  EXPECT_EQ(device({"orientations"}, &out), 0) << out;
  EXPECT_NE(out.find("portrait,portrait-upside-down,landscape-left,landscape-right"), std::string::npos) << out;

  EXPECT_EQ(RunToEnd({TavrelExecutable(), "tavrel://lock-landscape"}, &out), 0) << out;
  ASSERT_TRUE(shell->waitForLine("orientation app: mask")) << shell->output();
  out.clear();
  EXPECT_EQ(device({"orientations"}, &out), 0) << out;
  EXPECT_NE(out.find("landscape-left,landscape-right"), std::string::npos) << out;
  EXPECT_EQ(out.find("portrait"), std::string::npos) << out;
  shell->signal(SIGTERM);
  EXPECT_EQ(shell->wait(), 0);
}

// The store's folder cannot be made: the shell still starts, and its log names what is in the way
// rather than the database's own "unable to open database file".
TEST_F(Shell, AContainerWhoseLibraryIsAFileStartsTheBuiltInBundleAndSaysWhy) {
  std::filesystem::create_directories(container_.container());
  TempContainer::writeFile(container_.container() + "/Library", "not a folder");
  auto shell = launch();
  ASSERT_TRUE(shell->waitForLine(kMounted)) << shell->output();
  std::string library = container_.container() + "/Library";
  std::vector<std::string> errors = shell->linesWith("JsBundleUpdate: settings error=");
  ASSERT_EQ(errors.size(), 1u) << shell->output();
  EXPECT_NE(errors[0].find(": cannot make the folder " + library + "/Preferences: " + library + " is not a folder"),
            std::string::npos)
      << errors[0];
  EXPECT_TRUE(shell->linesWith("unable to open database file").empty()) << shell->output();
  EXPECT_EQ(TempContainer::readFile(library), "not a folder");
  shell->signal(SIGTERM);
  EXPECT_EQ(shell->wait(), 0) << shell->output();
}

TEST_F(Shell, APackageWithoutTheBuiltInBundleEndsThroughTheFatalPath) {
  auto shell = launch({}, {}, package(std::nullopt));
  EXPECT_EQ(shell->wait(), 70) << shell->output();
  EXPECT_NE(shell->output().find("JsBundleUpdate: using=null"), std::string::npos);
  EXPECT_FALSE(shell->linesWith("fatal").empty()) << shell->output();
  EXPECT_TRUE(shell->linesWith(kMounted).empty());
}

TEST_F(Shell, TheControlSocketRefusesAMalformedMessageAndKeepsServing) {
  auto shell = launch();
  ASSERT_TRUE(shell->waitForLine(kMounted)) << shell->output();
  std::string path = ControlSocketPath(container_.container());
  for (std::string message : {std::string("bogus\tverb\n"), std::string("open-url\tnot a url\n"),
                              std::string(kControlMessageLimit + 10, 'x')}) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
    ::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
    char reply[512] = {};
    ssize_t n = ::recv(fd, reply, sizeof reply - 1, 0);
    ::close(fd);
    EXPECT_GT(n, 0);
    EXPECT_EQ(std::string(reply).rfind("error\t", 0), 0u) << reply;
  }
  std::string out;
  EXPECT_EQ(RunToEnd({TavrelExecutable(), "tavrel://still-here"}, &out), 0) << out;
  EXPECT_TRUE(shell->waitForLine("app: open url tavrel://still-here")) << shell->output();
  EXPECT_TRUE(shell->running());
  shell->signal(SIGTERM);
  EXPECT_EQ(shell->wait(), 0);
}

// A runtime folder so deep that a socket path in it would not fit in a socket address: the shell
// serves in the user's folder in /tmp instead, and the device tool, a second start and the tool's look
// for the instance lock all find it there.
TEST_F(Shell, ARuntimeFolderTooDeepForASocketAddressMovesTheSocketToTheUsersFolderInTmp) {
  std::string deep = container_.runtimeDir() + "/" + std::string(80, 'd');
  ASSERT_EQ(::mkdir(deep.c_str(), 0700), 0) << deep;
  ::setenv("XDG_RUNTIME_DIR", deep.c_str(), 1);  // the container restores it when it goes
  std::string fallback = "/tmp/tavrel-" + std::to_string(::getuid());
  bool hadFallback = std::filesystem::exists(fallback);
  if (hadFallback)
    if (Status fit = ControlSocketPrepareDirectory(fallback, false); !fit.ok())
      GTEST_SKIP() << "this user's control socket folder is unfit here: " << fit.message();
  std::string socket = ControlSocketPath(container_.container());
  EXPECT_EQ(std::filesystem::path(socket).parent_path(), fallback);

  auto shell = launch();
  ASSERT_TRUE(shell->waitForLine(kMounted)) << shell->output();
  // The script thread may mount before the main thread says where it serves.
  ASSERT_TRUE(shell->waitForLine("UIApplication: serving the control socket")) << shell->output();
  EXPECT_EQ(shell->linesWith("UIApplication: serving the control socket"),
            std::vector<std::string>{"UIApplication: serving the control socket " + socket})
      << shell->output();
  std::string out;
  EXPECT_EQ(device({"orientations"}, &out), 0) << out;
  EXPECT_NE(out.find("portrait"), std::string::npos) << out;
  out.clear();
  EXPECT_EQ(RunToEnd({TavrelExecutable(), "tavrel://second-start"}, &out), 0) << out;
  EXPECT_TRUE(shell->waitForLine("app: open url tavrel://second-start")) << shell->output();
  out.clear();
  EXPECT_EQ(device({"status"}, &out), 0) << out;
  EXPECT_NE(out.find("running (pid " + std::to_string(shell->pid()) + ")"), std::string::npos) << out;
  EXPECT_TRUE(shell->running());
  shell->signal(SIGTERM);
  EXPECT_EQ(shell->wait(), 0) << shell->output();
  EXPECT_FALSE(std::filesystem::exists(socket));
  EXPECT_TRUE(std::filesystem::is_empty(deep)) << "something was made in the runtime folder";

  // The lock is the container's, so a folder this shell made is left empty.
  if (!hadFallback) {
    EXPECT_EQ(::rmdir(fallback.c_str()), 0) << fallback << ": " << std::strerror(errno);
  }
}

}  // namespace
