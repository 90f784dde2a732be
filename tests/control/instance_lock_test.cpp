// The instance lock, claimed in this process: it is the container's own file, so a second claim finds
// the instance running whatever runtime folder it has, and a lock that is not a plain file of the
// container fails the claim rather than leading it elsewhere.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/control/control_server.h"
#include "platform/control/control_socket.h"
#include "tests/support/temp_container.h"

namespace {

namespace fs = std::filesystem;

// What a claim came to, for messages and comparisons.
std::string outcome(const ControlServer::Claim& claim) {
  if (std::holds_alternative<std::unique_ptr<ControlServer>>(claim)) return "claimed";
  if (std::holds_alternative<ControlServer::AlreadyRunning>(claim)) return "already running";
  return "failed: " + std::get<ControlServer::Failed>(claim).reason;
}

enum class Runtime { same, another, none, relative };

struct SecondClaim {
  std::string name;
  Runtime runtime;  // the second claim's XDG_RUNTIME_DIR
};
void PrintTo(const SecondClaim& c, std::ostream* os) { *os << c.name; }

class SecondClaims : public ::testing::TestWithParam<SecondClaim> {
 protected:
  TempContainer container_;  // restores XDG_RUNTIME_DIR when it goes
};

TEST_P(SecondClaims, FindTheInstanceRunningWhateverTheirRuntimeFolder) {
  ControlServer::Claim first = ControlServer::claim(container_.container());
  ASSERT_EQ(outcome(first), "claimed");
  std::string firstSocket = std::get<std::unique_ptr<ControlServer>>(first)->socketPath();

  // As short as the container's own, so that its socket path would fit.
  ShortTempFolder another("tavrel-run2", container_.runtimeDir().size());
  switch (GetParam().runtime) {
    case Runtime::same:
      break;
    case Runtime::another:
      ::setenv("XDG_RUNTIME_DIR", another.path().c_str(), 1);
      break;
    case Runtime::none:
      ::unsetenv("XDG_RUNTIME_DIR");
      break;
    case Runtime::relative:
      ::setenv("XDG_RUNTIME_DIR", "run/user", 1);
      break;
  }
  std::string folder = ControlSocketDirectory();
  bool hadFolder = fs::exists(folder);
  if (hadFolder)
    if (Status fit = ControlSocketPrepareDirectory(folder, false); !fit.ok())
      GTEST_SKIP() << "this user's control socket folder is unfit here: " << fit.message();

  EXPECT_EQ(outcome(ControlServer::claim(container_.container())), "already running");
  EXPECT_TRUE(fs::exists(firstSocket)) << "the second claim removed the instance's socket";
  if (GetParam().runtime != Runtime::same) {
    EXPECT_FALSE(fs::exists(ControlSocketPath(container_.container())));
  }

  // The lock goes with the instance: the container is free again for any runtime folder.
  std::get<std::unique_ptr<ControlServer>>(first).reset();
  EXPECT_EQ(outcome(ControlServer::claim(container_.container())), "claimed");
  if (!hadFolder) ::rmdir(folder.c_str());
}

INSTANTIATE_TEST_SUITE_P(Table, SecondClaims,
                         ::testing::Values(SecondClaim{"SameRuntimeFolder", Runtime::same},
                                           SecondClaim{"AnotherRuntimeFolder", Runtime::another},
                                           SecondClaim{"NoRuntimeFolder", Runtime::none},
                                           SecondClaim{"RelativeRuntimeFolder", Runtime::relative}),
                         [](const ::testing::TestParamInfo<SecondClaim>& info) { return info.param.name; });

struct PlantedLock {
  std::string name;
  // Puts something at `lock`; `scratch` is a folder outside the container that a link may lead to.
  std::function<void(const std::string& lock, const std::string& scratch)> plant;
  std::string reason;  // after the lock's path
};
void PrintTo(const PlantedLock& c, std::ostream* os) { *os << c.name; }

const PlantedLock kPlanted[] = {
    {"LinkToAFile",
     [](const std::string& lock, const std::string& scratch) {
       TempContainer::writeFile(scratch + "/file", "kept");
       fs::create_symlink(scratch + "/file", lock);
     },
     " is a symbolic link; refusing to use it as the instance lock"},
    {"DanglingLink",
     [](const std::string& lock, const std::string& scratch) { fs::create_symlink(scratch + "/made", lock); },
     " is a symbolic link; refusing to use it as the instance lock"},
    {"Fifo", [](const std::string& lock, const std::string&) { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); },
     " is not a regular file; refusing to use it as the instance lock"},
    {"Folder", [](const std::string& lock, const std::string&) { fs::create_directories(lock); }, ": Is a directory"},
};

class PlantedLocks : public ::testing::TestWithParam<PlantedLock> {
 protected:
  TempContainer container_;
};

TEST_P(PlantedLocks, FailTheClaimAndLeadItNowhere) {
  const PlantedLock& c = GetParam();
  std::string scratch = container_.dataHome() + "/scratch";
  fs::create_directories(scratch);
  fs::create_directories(container_.container());
  std::string lock = ControlSocketLockPath(container_.container());
  ASSERT_NO_FATAL_FAILURE(c.plant(lock, scratch));
  std::string reason = c.reason[0] == ':' ? "cannot open the instance lock " + lock + c.reason : lock + c.reason;
  EXPECT_EQ(outcome(ControlServer::claim(container_.container())), "failed: " + reason);
  EXPECT_FALSE(fs::exists(ControlSocketPath(container_.container()))) << "the claim went on to bind";
  EXPECT_FALSE(fs::exists(scratch + "/made"));
  if (fs::exists(scratch + "/file")) {
    EXPECT_EQ(TempContainer::readFile(scratch + "/file"), "kept");
  }
}

INSTANTIATE_TEST_SUITE_P(Table, PlantedLocks, ::testing::ValuesIn(kPlanted),
                         [](const ::testing::TestParamInfo<PlantedLock>& info) { return info.param.name; });

// Without a container there is no lock to take: the claim fails and says why the container is missing,
// rather than running beside an instance that it cannot see.
TEST(InstanceLock, AContainerThatCannotBeMadeFailsTheClaim) {
  TempContainer container;
  TempContainer::writeFile(container.container(), "not a folder");
  EXPECT_EQ(outcome(ControlServer::claim(container.container())),
            "failed: cannot take the instance lock " + ControlSocketLockPath(container.container()) +
                ": cannot make the folder " + container.container() + ": something that is not a folder has its name");
  EXPECT_EQ(TempContainer::readFile(container.container()), "not a folder");
}

}  // namespace
