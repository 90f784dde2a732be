// ReadRegularFile: what each kind of thing at a name gives, above all that nothing but a missing name
// reads as "nothing there", and that nothing at the name is waited on or read past the limit.
#include "platform/foundation/regular_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>

#include "tests/support/special_files.h"
#include "tests/support/temp_container.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t kLimit = 16;

// Clears this thread's capabilities to read past permission bits (Linux keeps them per thread), so
// that a file of mode 0000 is unreadable to a test that runs as root as well.
bool dropReadOverrides() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) data[cap / 32].effective &= ~(1u << (cap % 32));
  return ::syscall(SYS_capset, &header, data) == 0;
}

// Reads on a thread of its own, so that a read that waits fails the test instead of hanging it: the
// FIFO at `path`, if that is what is there, is then given a writer that leaves at once.
Result<std::string> readWithoutWaiting(const std::string& path, bool unprivileged) {
  auto read = std::async(std::launch::async, [&] {
    if (unprivileged && !dropReadOverrides()) return Result<std::string>(Status::Error("capset failed"));
    return ReadRegularFile(path, kLimit);
  });
  if (read.wait_for(std::chrono::seconds(10)) == std::future_status::timeout) {
    ADD_FAILURE() << "the read of " << path << " waits";
    int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
  }
  return read.get();
}

// Writes `contents` at `path` and returns the path.
std::string WriteAt(const std::string& path, const std::string& contents) {
  TempContainer::writeFile(path, contents);
  return path;
}

struct Case {
  const char* what;
  // Puts what the row is about at `path` (in a fresh folder) and returns the path to read.
  std::function<std::string(const std::string& path)> make;
  std::optional<std::string> contents;  // what is read, when the read succeeds
  bool noSuchFile = false;              // the failure means nothing is at the path
  const char* words = "";               // what the failure's message says is wrong
  bool unprivileged = false;
};

TEST(ReadRegularFile, EachKindOfThingAtTheName) {
  const std::vector<Case> cases = {
      {"a regular file", [](const std::string& p) { return WriteAt(p, "key\n"); }, "key\n"},
      {"an empty file", [](const std::string& p) { return WriteAt(p, ""); }, ""},
      {"a file of exactly the limit", [](const std::string& p) { return WriteAt(p, std::string(kLimit, 'k')); },
       std::string(kLimit, 'k')},
      {"a file one byte over the limit", [](const std::string& p) { return WriteAt(p, std::string(kLimit + 1, 'k')); },
       std::nullopt, false, "holds more than 16 bytes"},
      {"nothing", [](const std::string& p) { return p; }, std::nullopt, true, "No such file"},
      {"nothing, in a folder that is not there", [](const std::string& p) { return p + ".gone/key"; }, std::nullopt,
       true, "No such file"},
      {"a dangling link",
       [](const std::string& p) {
         fs::create_symlink(p + ".gone", p);
         return p;
       },
       std::nullopt, false, "is a symbolic link to "},
      {"a link to a regular file",
       [](const std::string& p) {
         WriteAt(p + ".real", "key\n");
         fs::create_symlink(p + ".real", p);
         return p;
       },
       std::nullopt, false, "is a symbolic link to "},
      {"a link to /dev/zero",
       [](const std::string& p) {
         fs::create_symlink("/dev/zero", p);
         return p;
       },
       std::nullopt, false, "is a symbolic link to /dev/zero"},
      {"/dev/zero itself", [](const std::string&) { return std::string("/dev/zero"); }, std::nullopt, false,
       "is a character device"},
      {"a FIFO",
       [](const std::string& p) {
         EXPECT_EQ(::mkfifo(p.c_str(), 0600), 0);
         return p;
       },
       std::nullopt, false, "is a FIFO"},
      {"a folder",
       [](const std::string& p) {
         fs::create_directory(p);
         return p;
       },
       std::nullopt, false, "is a folder"},
      {"a socket",
       [](const std::string& p) {
         BindSocketAt(p);
         return p;
       },
       std::nullopt, false, "is a socket"},
      {"a name under a file", [](const std::string& p) { return WriteAt(p, "key\n") + "/key"; }, std::nullopt, false,
       "Not a directory"},
      {"an unreadable file",
       [](const std::string& p) {
         WriteAt(p, "key\n");
         fs::permissions(p, fs::perms::none);
         return p;
       },
       std::nullopt, false, "Permission denied", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempContainer container;
    const std::string path = c.make(container.dataHome() + "/update-key.pub");
    Result<std::string> read = readWithoutWaiting(path, c.unprivileged);
    if (c.contents) {
      ASSERT_TRUE(read.ok()) << read.status().message();
      EXPECT_EQ(*read, *c.contents);
      continue;
    }
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(IsNoSuchFile(read.status()), c.noSuchFile) << read.status().message();
    EXPECT_NE(read.status().message().find(path), std::string::npos) << read.status().message();
    EXPECT_NE(read.status().message().find(c.words), std::string::npos) << read.status().message();
  }
}

// A /proc file says it holds nothing and holds more: what is read is held to the limit, not the size.
TEST(ReadRegularFile, TheLimitHoldsForWhatIsReadNotForTheSizeFstatGives) {
  Result<std::string> cut = ReadRegularFile("/proc/self/status", kLimit);
  ASSERT_FALSE(cut.ok());
  EXPECT_NE(cut.status().message().find("holds more than 16 bytes"), std::string::npos) << cut.status().message();
  Result<std::string> whole = ReadRegularFile("/proc/self/status", 1 << 20);
  ASSERT_TRUE(whole.ok()) << whole.status().message();
  EXPECT_EQ(whole->rfind("Name:", 0), 0u) << *whole;
  EXPECT_EQ(whole->back(), '\n');
}

}  // namespace
