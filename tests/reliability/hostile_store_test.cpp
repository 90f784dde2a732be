// Something other than a store file where the store should be: a pipe, a socket, a device, a folder,
// a link; a file this user may not read; a path longer than SQLite opens. The real tool and the real
// shell never wait on it. What can be moved aside is: the tool says the next start sets it aside, the
// start does, with one log line, and begins a new record. What cannot be moved aside is left: the tool
// says why and that the next start runs the built-in bundle, and the start does so, naming the same
// cause in one settings error line.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/support/shell_process.h"
#include "tests/support/special_files.h"
#include "tests/support/temp_container.h"

namespace {

namespace fs = std::filesystem;

// Generous: a tool or a start that takes this long is a hang, not a slow run.
constexpr int kTimeoutMs = 30000;

struct ToolRun {
  int status = -1;  // -1: it did not end within kTimeoutMs and was killed
  std::string output;
};

ToolRun tool(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& env) {
  std::vector<std::string> argv = {TAVREL_DEVICE_TOOL};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  ToolRun run;
  run.status = RunToEnd(argv, &run.output, env, kTimeoutMs);
  return run;
}

struct HostileCase {
  std::string name;
  std::function<void(const std::string& path)> make;
  bool movable;  // an open for use moves it aside
  bool longPath = false;
  bool needsUnprivileged = false;  // permission bits that root ignores
};
void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

const HostileCase kCases[] = {
    {"Pipe", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, true},
    {"Socket", BindSocketAt, true},
    {"Device",
     [](const std::string& p) {
       if (::mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0) GTEST_SKIP() << "mknod: " << std::strerror(errno);
     },
     true},
    {"Folder", [](const std::string& p) { fs::create_directories(p + "/inside"); }, true},
    {"DanglingLink", [](const std::string& p) { fs::create_symlink(p + ".nowhere", p); }, true},
    {"LinkToAPipe",
     [](const std::string& p) {
       ASSERT_EQ(::mkfifo((p + ".pipe").c_str(), 0600), 0);
       fs::create_symlink(p + ".pipe", p);
     },
     true},
    {"NoPermission",
     [](const std::string& p) {
       TempContainer::writeFile(p, "SQLite format 3");
       fs::permissions(p, fs::perms::none);
     },
     true, false, true},
    {"PipeInAFolderThatTakesNoNewName",
     [](const std::string& p) {
       ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
       fs::permissions(fs::path(p).parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
     },
     false, false, true},
    {"PathLongerThanSQLiteOpens", nullptr, false, true},
};

class HostileStore : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileStore, ToolsReturnAndSayWhatTheStartThenDoes) {
  const HostileCase& c = GetParam();
  if (c.needsUnprivileged && ::geteuid() == 0) GTEST_SKIP() << "root ignores permission bits";
  TempContainer container;
  std::map<std::string, std::string> env;
  std::string dataHome = container.dataHome();
  if (c.longPath) {
    for (int i = 0; i < 6; ++i) dataHome += "/" + std::string(90, 'd');
    env["XDG_DATA_HOME"] = dataHome;
  }
  std::string preferences = dataHome + "/Tavrel/Library/Preferences";
  std::string path = preferences + "/bundleSettings.sqlite";
  fs::create_directories(preferences);
  if (c.make) {
    ASSERT_NO_FATAL_FAILURE(c.make(path));
    if (IsSkipped()) return;
  }
  auto listing = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(preferences)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  std::vector<std::string> before = listing();

  ToolRun status = tool({"status"}, env);
  ASSERT_NE(status.status, -1) << "status did not return:\n" << status.output;
  EXPECT_EQ(status.status, 0) << status.output;
  std::string reason;
  if (c.movable) {
    EXPECT_NE(status.output.find("the next start sets it aside"), std::string::npos) << status.output;
  } else {
    const std::string opening = "the store cannot be read (";
    size_t at = status.output.find(opening);
    ASSERT_NE(at, std::string::npos) << status.output;
    at += opening.size();
    size_t end = status.output.find("): the next start runs the built-in bundle and leaves the store as it is", at);
    ASSERT_NE(end, std::string::npos) << status.output;
    reason = status.output.substr(at, end - at);
  }
  ToolRun reset = tool({"reset", "--yes"}, env);
  ASSERT_NE(reset.status, -1) << "reset did not return:\n" << reset.output;
  if (c.movable) {
    EXPECT_EQ(reset.status, 0) << reset.output;
    EXPECT_NE(reset.output.find("the next start sets it aside"), std::string::npos) << reset.output;
  } else {
    EXPECT_EQ(reset.status, 74) << reset.output;
    EXPECT_NE(reset.output.find("(" + reason + "); nothing changed"), std::string::npos) << reset.output;
  }
  ToolRun remove = tool({"remove-bundle", "X"}, env);
  ASSERT_NE(remove.status, -1) << "remove-bundle did not return:\n" << remove.output;
  EXPECT_EQ(remove.status, 74) << remove.output;
  EXPECT_EQ(listing(), before) << "a tool changed the Preferences folder";

  std::map<std::string, std::string> shellEnv = env;
  shellEnv["TAVREL_EXIT_AFTER_MOUNT"] = "1";
  ShellProcess shell({TavrelExecutable()}, shellEnv);
  ASSERT_EQ(shell.wait(kTimeoutMs), 0) << shell.output();
  std::vector<std::string> errors = shell.linesWith("JsBundleUpdate: settings error=");
  if (c.movable) {
    EXPECT_EQ(shell.linesWith("JsBundleUpdate: Binary version changed, resetting settings").size(), 1u)
        << shell.output();
    EXPECT_EQ(shell.linesWith("; kept it as " + path + ".damaged-").size(), 1u) << shell.output();
    EXPECT_TRUE(errors.empty()) << shell.output();
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
    // The new record holds: the next start finds it working.
    ToolRun after = tool({"status"}, env);
    EXPECT_NE(after.output.find("State:      working"), std::string::npos) << after.output;
  } else {
    EXPECT_EQ(shell
                  .linesWith("JsBundleUpdate: the settings could not be read; running the built-in bundle and leaving "
                             "them unchanged")
                  .size(),
              1u)
        << shell.output();
    ASSERT_EQ(errors.size(), 1u) << shell.output();
    EXPECT_NE(errors[0].find(reason), std::string::npos) << "the tool said: " << reason << "\n" << shell.output();
    // The store says it cannot move the file aside once, not at every operation of the start.
    EXPECT_LE(shell.linesWith("could not be moved aside").size(), 1u) << shell.output();
    EXPECT_EQ(listing(), before);
  }
  fs::permissions(preferences, fs::perms::owner_all);
}

INSTANTIATE_TEST_SUITE_P(Reliability, HostileStore, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

}  // namespace
