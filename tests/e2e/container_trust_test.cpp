// The real shell and the files of its container it trusts: the instance lock, which keeps one shell
// per container whatever the environment of a start, and the folders a downloaded bundle is read
// from, which must be the container's own and not links leading out of it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/control/control_socket.h"
#include "tests/support/bundle_record.h"
#include "tests/support/shell_process.h"
#include "tests/support/temp_container.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kMounted = "app: mounted with";

std::string deviceTool() {
  return (fs::path(TavrelExecutable()).parent_path().parent_path() / "tavrel-device").string();
}

// The probe bundle of tests/fixtures/e2e/probe.js named `name`, which confirms itself.
std::string probeBundle(const std::string& name) {
  return "const probe = { name: \"" + name + "\", mode: \"confirm\" };\n" +
         TempContainer::readFile(std::string(std::getenv("TAVREL_FIXTURES")) + "/e2e/probe.js");
}

// --- One shell per container

enum class Runtime { another, none };

struct SecondStart {
  std::string name;
  Runtime runtime;                 // the second start's XDG_RUNTIME_DIR: another folder, or unset
  std::optional<std::string> url;  // its argument
  std::string message;             // in its output
};
void PrintTo(const SecondStart& c, std::ostream* os) { *os << c.name; }

class SecondStarts : public ::testing::TestWithParam<SecondStart> {
 protected:
  TempContainer container_;
};

// The instance serves its socket in its own runtime folder, where a start from another environment
// does not look: that start finds the lock taken and ends as a second start does, launching nothing.
TEST_P(SecondStarts, FromAnotherEnvironmentEndAsSecondStartsAndLeaveTheInstanceAlone) {
  const SecondStart& c = GetParam();
  ShellProcess first({TavrelExecutable()});
  ASSERT_TRUE(first.waitForLine("UIApplication: serving the control socket")) << first.output();

  ShortTempFolder another("tavrel-run2", container_.runtimeDir().size());
  std::map<std::string, std::string> env{{"XDG_RUNTIME_DIR", c.runtime == Runtime::another ? another.path() : ""}};
  std::string folder =
      ControlSocketDirectoryFor(c.runtime == Runtime::another ? another.path().c_str() : nullptr, ::getuid());
  bool hadFolder = fs::exists(folder);
  if (hadFolder)
    if (Status fit = ControlSocketPrepareDirectory(folder, false); !fit.ok())
      GTEST_SKIP() << "this user's control socket folder is unfit here: " << fit.message();

  std::vector<std::string> argv{TavrelExecutable()};
  if (c.url) argv.push_back(*c.url);
  std::string output;
  EXPECT_EQ(RunToEnd(argv, &output, env), 69) << output;
  EXPECT_NE(output.find(c.message), std::string::npos) << output;
  EXPECT_EQ(output.find(kMounted), std::string::npos) << "the second start ran on the container:\n" << output;
  EXPECT_EQ(output.find("UIApplication: serving"), std::string::npos) << output;

  // The tool, in the second start's environment, finds the instance by its lock.
  std::string status;
  EXPECT_EQ(RunToEnd({deviceTool(), "status"}, &status, env), 0) << status;
  EXPECT_NE(status.find("running (pid " + std::to_string(first.pid()) + ")"), std::string::npos) << status;

  // The instance runs on, serves in its own folder, and got no URL.
  std::string answer;
  EXPECT_EQ(RunToEnd({deviceTool(), "orientations"}, &answer), 0) << answer;
  EXPECT_TRUE(first.running());
  EXPECT_TRUE(first.linesWith("app: open url").empty()) << first.output();
  EXPECT_EQ(first.linesWith(kMounted).size(), 1u) << first.output();
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(), 0) << first.output();
  if (!hadFolder) ::rmdir(folder.c_str());
}

INSTANTIATE_TEST_SUITE_P(Table, SecondStarts,
                         ::testing::Values(SecondStart{"AnotherRuntimeFolderNoURL", Runtime::another, std::nullopt,
                                                       " already runs (control socket "},
                                           SecondStart{"AnotherRuntimeFolderWithAURL", Runtime::another,
                                                       "tavrel://second",
                                                       " runs, but the URL could not be handed to it: "},
                                           SecondStart{"NoRuntimeFolderNoURL", Runtime::none, std::nullopt,
                                                       " already runs (control socket "}),
                         [](const ::testing::TestParamInfo<SecondStart>& info) { return info.param.name; });

// A container where no lock can be taken is never run on: the start ends before the launch.
TEST(InstanceLock, AContainerThatCannotBeMadeEndsTheStartWith71) {
  TempContainer container;
  TempContainer::writeFile(container.container(), "not a folder");
  std::string output;
  EXPECT_EQ(RunToEnd({TavrelExecutable()}, &output), 71) << output;
  EXPECT_NE(
      output.find("UIApplication: cannot start: cannot take the instance lock " +
                  ControlSocketLockPath(container.container()) + ": cannot make the folder " + container.container()),
      std::string::npos)
      << output;
  EXPECT_EQ(output.find(kMounted), std::string::npos) << output;
}

// --- The folders a downloaded bundle is read from

struct BundleFolders {
  std::string name;
  // Puts bundle B's file in place: in Documents/bundles/B, or in `elsewhere` with a link to it.
  std::function<void(const std::string& documents, const std::string& elsewhere)> make;
  std::optional<std::string> link;  // the link refused, relative to the container; none: B runs
};
void PrintTo(const BundleFolders& c, std::ostream* os) { *os << c.name; }

const BundleFolders kFolders[] = {
    {"InTheContainer",
     [](const std::string& documents, const std::string&) {
       TempContainer::writeFile(documents + "/bundles/B/index.ios.bundle", probeBundle("B"));
     },
     std::nullopt},
    {"DocumentsIsALink",
     [](const std::string& documents, const std::string& elsewhere) {
       TempContainer::writeFile(elsewhere + "/bundles/B/index.ios.bundle", probeBundle("B"));
       fs::create_directory_symlink(elsewhere, documents);
     },
     "/Documents"},
    {"BundlesIsALink",
     [](const std::string& documents, const std::string& elsewhere) {
       TempContainer::writeFile(elsewhere + "/B/index.ios.bundle", probeBundle("B"));
       fs::create_directories(documents);
       fs::create_directory_symlink(elsewhere, documents + "/bundles");
     },
     "/Documents/bundles"},
};

class FirstStarts : public ::testing::TestWithParam<BundleFolders> {
 protected:
  TempContainer container_;
};

// A link at Documents or Documents/bundles gives B no location, and the log says why: the first start
// has nothing to run and ends through the fatal path, counted like any failed start.
TEST_P(FirstStarts, RunADownloadedBundleOnlyFromTheContainersOwnFolders) {
  const BundleFolders& c = GetParam();
  std::string elsewhere = container_.dataHome() + "/elsewhere";
  fs::create_directories(container_.container());
  c.make(container_.documents(), elsewhere);
  BundleRecord::installed("B", "default", 0).store();

  ShellProcess shell({TavrelExecutable()});
  if (!c.link) {
    ASSERT_TRUE(shell.waitForLine("probe B: confirmed")) << shell.output();
    shell.signal(SIGTERM);
    EXPECT_EQ(shell.wait(), 0) << shell.output();
    return;
  }
  EXPECT_EQ(shell.wait(), 70) << shell.output();
  EXPECT_EQ(shell.linesWith("JsBundleUpdate: bundle name \"B\" forms no location: "),
            std::vector<std::string>{"JsBundleUpdate: bundle name \"B\" forms no location: " + container_.container() +
                                     *c.link +
                                     " is a symbolic link, and downloaded bundles run only from inside the container"})
      << shell.output();
  EXPECT_EQ(shell.linesWith("Tavrel: fatal: "),
            std::vector<std::string>{"Tavrel: fatal: the delegate gave no bundle location for the first start"})
      << shell.output();
  EXPECT_TRUE(shell.linesWith("probe B").empty()) << "a bundle from outside the container ran:\n" << shell.output();
  EXPECT_EQ(BundleRecord::stored(), BundleRecord::installed("B", "default", 1));
}

INSTANTIATE_TEST_SUITE_P(Table, FirstStarts, ::testing::ValuesIn(kFolders),
                         [](const ::testing::TestParamInfo<BundleFolders>& info) { return info.param.name; });

// A link put at Documents/bundles while the built-in bundle runs: the bundle it installs forms no
// location, so the reload runs the built-in bundle again and nothing from the link's target runs.
TEST(BundleFolderLinks, AtAReloadKeepTheRunningBundle) {
  TempContainer container;
  ShellProcess shell({TavrelExecutable()});
  ASSERT_TRUE(shell.waitForLine("app: confirmed that this bundle works")) << shell.output();

  std::string elsewhere = container.dataHome() + "/elsewhere";
  TempContainer::writeFile(elsewhere + "/C/index.ios.bundle", probeBundle("C"));
  fs::create_directories(container.documents());
  fs::remove_all(container.documents() + "/bundles");
  fs::create_directory_symlink(elsewhere, container.documents() + "/bundles");
  std::string out;
  ASSERT_EQ(RunToEnd({TavrelExecutable(), "tavrel://install?bundle=C"}, &out), 0) << out;

  ASSERT_TRUE(shell.waitForLine("Tavrel: no bundle location at the reload; running ")) << shell.output();
  EXPECT_EQ(shell.linesWith("JsBundleUpdate: bundle name \"C\" forms no location: "),
            std::vector<std::string>{"JsBundleUpdate: bundle name \"C\" forms no location: " + container.documents() +
                                     "/bundles is a symbolic link, and downloaded bundles run only from inside the "
                                     "container"})
      << shell.output();
  std::vector<std::string> again = shell.linesWith("Tavrel: no bundle location at the reload; running ");
  ASSERT_EQ(again.size(), 1u) << shell.output();
  EXPECT_NE(again[0].find("/main.jsbundle again"), std::string::npos) << again[0];
  // The built-in bundle mounts a second time; C never starts.
  for (int waited = 0; shell.linesWith(kMounted).size() < 2 && shell.running() && waited < 30000; waited += 20)
    ::usleep(20 * 1000);
  EXPECT_EQ(shell.linesWith(kMounted).size(), 2u) << shell.output();
  EXPECT_TRUE(shell.linesWith("probe C").empty()) << "a bundle from outside the container ran:\n" << shell.output();
  EXPECT_TRUE(shell.running());
  shell.signal(SIGTERM);
  EXPECT_EQ(shell.wait(), 0) << shell.output();
}

// The downloaded bundle that runs is read again at a reload; a link put at Documents/bundles since it
// began must not take that read out of the container.
TEST(BundleFolderLinks, AtAReloadOfADownloadedBundleNothingFromOutsideRuns) {
  TempContainer container;
  TempContainer::writeFile(container.documents() + "/bundles/A/index.ios.bundle", probeBundle("A"));
  ShellProcess shell({TavrelExecutable()});
  ASSERT_TRUE(shell.waitForLine("app: confirmed that this bundle works")) << shell.output();
  std::string out;
  ASSERT_EQ(RunToEnd({TavrelExecutable(), "tavrel://install?bundle=A"}, &out), 0) << out;
  ASSERT_TRUE(shell.waitForLine("probe A: ready")) << shell.output();

  std::string elsewhere = container.dataHome() + "/elsewhere";
  TempContainer::writeFile(elsewhere + "/A/index.ios.bundle", probeBundle("ELSEWHERE-A"));
  fs::rename(container.documents() + "/bundles", container.dataHome() + "/moved-away");
  fs::create_directory_symlink(elsewhere, container.documents() + "/bundles");
  ASSERT_EQ(RunToEnd({TavrelExecutable(), "tavrel://install?bundle=C"}, &out), 0) << out;

  // The reload keeps A's location, and reading it through the link is refused: the fatal path.
  EXPECT_EQ(shell.wait(), 70) << shell.output();
  EXPECT_TRUE(shell.linesWith("probe ELSEWHERE-A").empty()) << "a bundle from outside the container ran:\n"
                                                            << shell.output();
  EXPECT_FALSE(shell.linesWith("no link to one is followed").empty()) << shell.output();
}

}  // namespace
